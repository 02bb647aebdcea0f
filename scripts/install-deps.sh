#!/usr/bin/env bash
# Installs the Debian packages a build needs. Quick when all is present.
#   install-deps.sh run   what building and running the program needs (./run.sh)
#   install-deps.sh all   that and everything the tests, the sanitizer and fuzz builds and
#                         the benchmarks need (./test.sh); the default
set -euo pipefail

MODE=${1:-all}
case "$MODE" in
  run | all) ;;
  *) echo "usage: $0 [run|all] (run: what the program needs; all: that and what the tests need)" >&2; exit 2 ;;
esac

PACKAGES=(
  # build
  cmake g++ make pkg-config ninja-build
  qtbase5-dev libqt5webkit5-dev
  portaudio19-dev libasound2-dev
  libspeex-dev libspeexdsp-dev libgsm1-dev libspandsp-dev
  libtinyxml-dev libsqlite3-dev libssl-dev libsecret-1-dev
  # run: the trusted certificates the chat server's and the network test's TLS are checked against
  ca-certificates
)
if [ "$MODE" = all ]; then
  PACKAGES+=(
    # the tests and the benchmarks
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
    # glyphs for the chat bubble test's CJK text
    fonts-wqy-microhei
    python3 procps iproute2 util-linux e2fsprogs
    # chat servers (ejabberd runs in erl)
    prosody ejabberd erlang-base
    # network test and web interface tests: a real HTTP client, test certificates
    curl openssl
    # the iLBC cross-check decodes with FFmpeg's own decoder
    ffmpeg
  )
fi

# iLBC: no Debian package provides libilbc, so where pkg-config finds none it
# is built from a source archive whose SHA-256 is pinned here (ZV_ILBC_SOURCE,
# else ../shared/deps/libilbc-3.0.4.tar.gz beside the checkout) and installed
# as a static, position-independent library under ZV_ILBC_PREFIX (/usr/local,
# which pkg-config searches). Without an archive the program builds without it.
ILBC_SHA256=853f89ae2513da3826a9b9295941a42c2572411fcfa7064f51008d048317d8c2
ILBC_PREFIX=${ZV_ILBC_PREFIX:-/usr/local}
SHARED=$(cd "$(dirname "$0")/../.." && pwd)/shared
ilbc_found() { command -v pkg-config >/dev/null && pkg-config --exists libilbc 2>/dev/null; }
ilbc_archive=""
if ! ilbc_found; then
  ilbc_archive=${ZV_ILBC_SOURCE:-}
  if [ -z "$ilbc_archive" ] && [ -f "$SHARED/deps/libilbc-3.0.4.tar.gz" ]; then
    ilbc_archive=$SHARED/deps/libilbc-3.0.4.tar.gz
  fi
  if [ -z "$ilbc_archive" ]; then
    echo "libilbc is not installed and no source archive is at hand (ZV_ILBC_SOURCE, ../shared/deps/libilbc-3.0.4.tar.gz): building without iLBC."
  elif [ ! -f "$ilbc_archive" ]; then
    echo "ZV_ILBC_SOURCE names $ilbc_archive, which is not a file; nothing built." >&2
    exit 1
  else
    # Checked and unpacked from one private copy, so what is built is what was checked.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$ilbc_archive" "$work/source.tar.gz"
    sum=$(sha256sum < "$work/source.tar.gz" | cut -d' ' -f1)
    if [ "$sum" != "$ILBC_SHA256" ]; then
      echo "$ilbc_archive is not the libilbc 3.0.4 source this project pins (its SHA-256 is $sum, not $ILBC_SHA256); nothing built." >&2
      exit 1
    fi
    # the Abseil headers libilbc includes
    PACKAGES+=(libabsl-dev)
  fi
fi

# One query for the whole list: a later start with everything present costs a few milliseconds.
declare -A present=()
while IFS=$'\t' read -r name status; do
  if [ "$status" = "install ok installed" ]; then present[$name]=1; fi
done < <(LC_ALL=C dpkg-query -W --showformat='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Right after boot the system's own package updates often hold apt's or dpkg's
# lock for a while: wait for it (up to ZV_APT_LOCK_WAIT seconds, 15 minutes by
# default; 0 does not wait) instead of failing at once. apt waits by itself
# where it can; any other lock it could not get is retried here, saying so. A
# lock this user may not take at all (no right to it, a read-only system) is
# no program holding it: that fails at once. apt runs in the C locale so that
# its lock messages read the same on every system.
# Whole seconds since a start taken with now_us. (Bash's SECONDS counts wall-clock
# second boundaries: read twice a few milliseconds apart it can already say 1.)
now_us() { local t=$EPOCHREALTIME; echo "${t//[!0-9]/}"; }
# apt's own lines about its or dpkg's lock, not any text that says "lock".
# Refused: the lock file cannot even be opened, or apt asks whether we are root; or
# the lock file is on a read-only file system, where apt warns that it goes on
# without the lock (and then fails where it writes).
LOCK_READ_ONLY='^W: Not using locking for read only lock file '
LOCK_REFUSED="^E: (Could not open lock file |Unable to acquire the dpkg frontend lock .*are you root\\?|Unable to lock the administration directory .*are you root\\?)|$LOCK_READ_ONLY"
# Held by another program: the file opened but the lock was taken (apt names the process,
# or says the lock is temporarily unavailable), or a directory lock failed without a refusal.
LOCK_HELD='^E: (Could not get lock |Unable to acquire the dpkg frontend lock|Unable to lock (the administration directory|the download directory|directory) )'
lock_refused() {
  if grep -qE "$LOCK_READ_ONLY" "$1"; then
    echo "The package manager's lock cannot be taken (the package database is on a read-only file system);" \
         "no other program holds it, so waiting would not help." >&2
    echo "Nothing can be installed on this system as it is: have these packages installed into it, then start" \
         "again: ${missing[*]}" >&2
  else
    echo "The package manager's lock cannot be taken (this user may not take it); no other program holds it," \
         "so waiting would not help." >&2
    echo "Installing packages needs root: run the set-up as root or as a user who may use sudo" \
         "(sudo $0 $MODE), or have these packages installed: ${missing[*]}" >&2
  fi
}
apt_waiting() {
  local start out rc left
  out=$(mktemp)
  trap 'rm -f "$out"' RETURN
  # The wait counts from the first try: what ran before it (on a busy machine, seconds) is none of it.
  start=$(now_us)
  waited() { echo $(( ($(now_us) - start) / 1000000 )); }
  while :; do
    left=$((LOCK_WAIT - $(waited)))
    [ "$left" -lt 0 ] && left=0
    rc=0
    $SUDO env -u LANGUAGE LC_ALL=C apt-get -o DPkg::Lock::Timeout=$((left < 60 ? left : 60)) "$@" 2>&1 | tee "$out" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    if grep -qE "$LOCK_REFUSED" "$out"; then
      lock_refused "$out"
      return "$rc"
    fi
    if ! grep -qE "$LOCK_HELD" "$out"; then
      return "$rc"
    fi
    if [ "$LOCK_WAIT" -eq 0 ]; then
      echo "The package manager is locked by another program (another apt or dpkg run); not waiting (ZV_APT_LOCK_WAIT=0)." >&2
      return "$rc"
    fi
    if [ $(waited) -ge "$LOCK_WAIT" ]; then
      echo "The package manager is still locked by another program after $(waited) s; giving up." >&2
      return "$rc"
    fi
    echo "The package manager is busy (another apt or dpkg run holds its lock, often the system's own updates);" \
         "waiting and trying again ($(waited) s of at most ${LOCK_WAIT} s)..." >&2
    left=$((LOCK_WAIT - $(waited)))
    sleep $((left < 10 ? left : 10))
  done
}
if [ ${#missing[@]} -ne 0 ]; then
  # How long to wait for the package manager's lock: a whole number of seconds.
  LOCK_WAIT=${ZV_APT_LOCK_WAIT:-900}
  if ! [[ "$LOCK_WAIT" =~ ^[0-9]{1,9}$ ]]; then
    echo "ZV_APT_LOCK_WAIT must be a whole number of seconds (for example 900 for 15 minutes, 0 not to wait), not '$LOCK_WAIT'." >&2
    exit 2
  fi
  LOCK_WAIT=$((10#$LOCK_WAIT))
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null; then
    echo "Missing: ${missing[*]}. This user is not root and sudo is not installed: run the set-up as root ($0 $MODE), or have these packages installed." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  # tshark asks whether non-root users may capture; answer no without a prompt
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  apt_waiting update -qq
  apt_waiting install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -z "$ilbc_archive" ] || ilbc_found; then
  exit 0
fi
echo "Building libilbc from $ilbc_archive into $ILBC_PREFIX"
mkdir "$work/src"
tar -xzf "$work/source.tar.gz" -C "$work/src" --no-same-owner
src=$(find "$work/src" -mindepth 2 -maxdepth 2 -name CMakeLists.txt -printf '%h\n' | head -1)
if [ -z "$src" ]; then
  echo "$ilbc_archive holds no CMake project; nothing built." >&2
  exit 1
fi
if ! { cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
         -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$ILBC_PREFIX" &&
       cmake --build "$work/build" -j"$(nproc)"; } >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log" >&2
  echo "libilbc did not build (the end of its log is above); nothing installed." >&2
  exit 1
fi
if ! $SUDO cmake --install "$work/build" >>"$work/build.log" 2>&1; then
  tail -20 "$work/build.log" >&2
  echo "libilbc could not be installed into $ILBC_PREFIX." >&2
  exit 1
fi
echo "libilbc installed into $ILBC_PREFIX (lib/libilbc.a, include/ilbc.h, lib/pkgconfig/libilbc.pc)."
