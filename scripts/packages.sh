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
  # The demo: its wait for the server, s3rver where python has no moto, and the
  # restore check's S3 reader on Debian's own python.
  curl nodejs python3-boto3
)

# Sets VOG_MISSING to the packages to install: those of VOG_APT_PACKAGES that
# are not installed, and Debian's npm where the command `npm` is needed (the
# argument "npm") and not found. npm is looked for as a command, not as a
# package: Debian's nodejs comes without it (Debian's npm is a package of its
# own), while a nodejs built by others carries its own npm, which Debian's npm
# package conflicts with.
vog_missing_packages() {  # [npm]
  local p
  VOG_MISSING=()
  for p in "${VOG_APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      VOG_MISSING+=("$p")
    fi
  done
  if [ "${1:-}" = npm ] && ! command -v npm >/dev/null 2>&1; then
    VOG_MISSING+=(npm)
  fi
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
