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
  xvfb xauth libxtst-dev
  # a desktop for the main window: window manager with and without its tray
  icewm xdotool x11-utils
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

# Right after boot the system's own package updates often hold apt's or dpkg's
# lock for a while: wait for it (up to ZV_APT_LOCK_WAIT seconds, 15 minutes by
# default) instead of failing at once. apt waits by itself where it can; any
# other lock failure is retried here, saying so.
LOCK_WAIT=${ZV_APT_LOCK_WAIT:-900}
apt_waiting() {
  local start=$SECONDS out rc
  out=$(mktemp)
  trap 'rm -f "$out"' RETURN
  while :; do
    rc=0
    $SUDO apt-get -o DPkg::Lock::Timeout=60 "$@" 2>&1 | tee "$out" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    if ! grep -qiE 'could not get lock|unable to acquire the dpkg frontend lock|unable to lock' "$out"; then
      return "$rc"
    fi
    if [ $((SECONDS - start)) -ge "$LOCK_WAIT" ]; then
      echo "The package manager is still locked by another program after $((SECONDS - start)) s; giving up." >&2
      return "$rc"
    fi
    echo "The package manager is busy (another apt or dpkg run holds its lock, often the system's own updates);" \
         "waiting and trying again ($((SECONDS - start)) s of at most ${LOCK_WAIT} s)..." >&2
    sleep 10
  done
}
apt_waiting update -qq
apt_waiting install -y -qq --no-install-recommends "${missing[@]}"
