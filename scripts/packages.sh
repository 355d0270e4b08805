# Debian packages the build and the tests need.
VOG_APT_PACKAGES=(
  cmake ninja-build g++ lld pkg-config python3 openssl gzip clang-tidy clang-format
  libssl-dev zlib1g-dev libdeflate-dev libexpat1-dev libcurl4-openssl-dev libpugixml-dev nlohmann-json3-dev
  libicu-dev libfmt-dev libsecret-1-dev libacl1-dev libssh2-1-dev libsystemd-dev libcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon gnome-keyring libsecret-tools libxml2-utils attr acl python3-icu libcap2-bin
  openssh-server openssh-client python3-asyncssh
  qt6-base-dev python3-dbusmock python3-dbus libglib2.0-bin
  xvfb xauth x11-utils imagemagick
  python3-aiosmtpd
  # A bind-style FUSE mount that tests make, to see what a lease tells there.
  bindfs
  # The demo: its wait for the server and the restore check's S3 reader on
  # Debian's own python. (node, for s3rver, is looked for as a command.)
  curl python3-boto3
)

# Sets VOG_MISSING to the packages to install: those of VOG_APT_PACKAGES that
# are not installed, Debian's nodejs where the command `node` (s3rver's
# runtime) is not found, and Debian's npm where the command `npm` is needed
# (the argument "npm") and not found. Both are looked for as commands, not as
# packages: a node and npm installed otherwise (by a version manager, from
# another archive) serve as well, and Debian's packages would conflict with
# them; and Debian's nodejs comes without npm (Debian's npm is a package of
# its own).
vog_missing_packages() {  # [npm]
  local p name status
  local -A installed=()
  VOG_MISSING=()
  # One query for all of them (a query a package costs a process each, and
  # the tests run the demo, which asks too, many times). It names each
  # package it knows with its state; one it does not know it leaves out.
  while read -r name status; do
    [ "$status" != "install ok installed" ] || installed[$name]=1
  done < <(dpkg-query --show --showformat='${Package} ${Status}\n' "${VOG_APT_PACKAGES[@]}" 2>/dev/null || true)
  for p in "${VOG_APT_PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || VOG_MISSING+=("$p")
  done
  if ! command -v node >/dev/null 2>&1; then
    VOG_MISSING+=(nodejs)
  fi
  if [ "${1:-}" = npm ] && ! command -v npm >/dev/null 2>&1; then
    VOG_MISSING+=(npm)
  fi
}

# Whether the npm peers (tests/support/node) are installed whole. npm writes
# its record of what it installed (node_modules/.package-lock.json) last: an
# install that was killed leaves none, and its half-made tree must not pass
# for an installed one.
vog_npm_peers_installed() {
  [ -f tests/support/node/node_modules/.package-lock.json ]
}

# Installs the npm peers afresh (what an install cut short left goes first).
vog_install_npm_peers() {
  (cd tests/support/node && rm -rf node_modules && npm install --no-audit --no-fund --loglevel=error)
}

# Installs VOG_MISSING as root, or through sudo where it asks no password;
# otherwise names the packages with the command to run as root and fails,
# before anything is built or started. COMMAND is what to run again.
vog_install_missing() {  # COMMAND
  local sudo=""
  ((${#VOG_MISSING[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    if ! { command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; }; then
      echo "$1: packages are missing: ${VOG_MISSING[*]}" >&2
      echo "$1: install them as root, then run $1 again:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${VOG_MISSING[*]}" >&2
      return 1
    fi
    sudo="sudo -n"
  fi
  echo "== installing: ${VOG_MISSING[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${VOG_MISSING[@]}"
}
