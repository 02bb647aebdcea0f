#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Quick when all is present.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make pkg-config ninja-build
  qtbase5-dev libqt5webkit5-dev
  portaudio19-dev libasound2-dev
  libspeex-dev libspeexdsp-dev libgsm1-dev libspandsp-dev
  libtinyxml-dev libsqlite3-dev libssl-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # tests: wire-format oracle, virtual audio, speech, secrets, X server
  tshark
  jackd2 libasound2-plugins alsa-utils sox espeak-ng
  dbus gnome-keyring libsecret-tools
  xvfb xauth libxtst-dev xdotool
  python3 procps iproute2 util-linux
  prosody ejabberd
  # network test and web interface tests: a real HTTP client, test certificates
  curl openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
