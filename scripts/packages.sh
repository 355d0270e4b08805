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
