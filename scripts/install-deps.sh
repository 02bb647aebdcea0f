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
  # tests: wire-format oracle, virtual audio, speech, secrets (the session bus
  # and the keyring daemon), X server
  tshark
  jackd2 libasound2-plugins alsa-utils sox espeak-ng
  dbus dbus-daemon dbus-bin gnome-keyring libsecret-tools
  xvfb xauth libxtst-dev
  # a desktop for the main window: window manager with and without its tray
  icewm xdotool x11-utils
  python3 procps iproute2 util-linux e2fsprogs
  # chat servers (ejabberd runs in erl)
  prosody ejabberd erlang-base
  # network test and web interface tests: a real HTTP client, test certificates
  curl openssl
)

# How long to wait for the package manager's lock: a whole number of seconds.
LOCK_WAIT=${ZV_APT_LOCK_WAIT:-900}
if ! [[ "$LOCK_WAIT" =~ ^[0-9]{1,9}$ ]]; then
  echo "ZV_APT_LOCK_WAIT must be a whole number of seconds (for example 900 for 15 minutes, 0 not to wait), not '$LOCK_WAIT'." >&2
  exit 2
fi
LOCK_WAIT=$((10#$LOCK_WAIT))

missing=()
for p in "${PACKAGES[@]}"; do
  if ! LC_ALL=C dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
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
# default; 0 does not wait) instead of failing at once. apt waits by itself
# where it can; any other lock failure is retried here, saying so. apt runs in
# the C locale so that its lock messages read the same on every system.
apt_waiting() {
  local start=$SECONDS out rc left
  out=$(mktemp)
  trap 'rm -f "$out"' RETURN
  while :; do
    left=$((LOCK_WAIT - (SECONDS - start)))
    [ "$left" -lt 0 ] && left=0
    rc=0
    $SUDO env -u LANGUAGE LC_ALL=C apt-get -o DPkg::Lock::Timeout=$((left < 60 ? left : 60)) "$@" 2>&1 | tee "$out" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    # Only apt's own error lines about its or dpkg's lock, not any text that says "lock".
    if ! grep -qE '^E: (Could not get lock |Unable to acquire the dpkg frontend lock|Unable to lock (the administration directory|the download directory|directory) )' "$out"; then
      return "$rc"
    fi
    if [ "$LOCK_WAIT" -eq 0 ]; then
      echo "The package manager is locked by another program (another apt or dpkg run); not waiting (ZV_APT_LOCK_WAIT=0)." >&2
      return "$rc"
    fi
    if [ $((SECONDS - start)) -ge "$LOCK_WAIT" ]; then
      echo "The package manager is still locked by another program after $((SECONDS - start)) s; giving up." >&2
      return "$rc"
    fi
    echo "The package manager is busy (another apt or dpkg run holds its lock, often the system's own updates);" \
         "waiting and trying again ($((SECONDS - start)) s of at most ${LOCK_WAIT} s)..." >&2
    left=$((LOCK_WAIT - (SECONDS - start)))
    sleep $((left < 10 ? left : 10))
  done
}
apt_waiting update -qq
apt_waiting install -y -qq --no-install-recommends "${missing[@]}"
