#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-regex1.81-dev libicu-dev libssh-dev libssl-dev libargon2-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libsecret-1-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev libbrotli-dev zlib1g-dev
  openssh-server openssh-client busybox-static putty-tools microsocks minisign
  gnome-keyring dbus dbus-x11 libsecret-tools
  # fonts-liberation2: the readable monospace font fontconfig gives for the terminals' default "Courier New".
  xvfb xauth x11-utils imagemagick chromium xdotool libx11-dev libxtst-dev fonts-noto-color-emoji fonts-liberation2
  # python3-bcrypt: only the tests' independent check of the backend's bcrypt_pbkdf
  python3 python3-bcrypt openssl curl procps psmisc iproute2 lsof
)
# Node.js may come from elsewhere with its own npm; take Debian's only when there is none.
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
# One query for every package (one each took seconds on a busy machine, on every `make run`).
declare -A installed=()
while read -r name; do installed[$name]=1; done < <(
  dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}')
missing=()
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi
