#!/usr/bin/env bash
# A sound card for tests on machines without one: a private JACK dummy server
# (paced in real time) and an ALSA configuration whose default device reads
# the microphone from a raw file and writes the speaker to a WAV file.
#
#   virtual_audio.sh start DIR      start a server for DIR; writes DIR/asound.conf,
#                                   DIR/env (shell "export" lines), DIR/jackd.pid;
#                                   creates an empty DIR/capture.raw if none exists
#   virtual_audio.sh run DIR CMD... run CMD with DIR's environment
#   virtual_audio.sh stop DIR       stop DIR's server by its PID
#
# The microphone file DIR/capture.raw holds raw 16-bit host-order samples in
# the format the program opens the device with (its rate and channel count);
# the speaker goes to DIR/playback.wav. One DIR per process that opens audio,
# e.g. two directories for the two ends of a call:
#
#   virtual_audio.sh start "$T/a"; virtual_audio.sh start "$T/b"
#   virtual_audio.sh run "$T/a" ./caller & virtual_audio.sh run "$T/b" ./callee
#   virtual_audio.sh stop "$T/a"; virtual_audio.sh stop "$T/b"
#
# Devices: ALSA:default (the two files), ALSA:vcap, ALSA:vplay (each side
# alone), ALSA:vring (a second output without a file), ALSA:vmono (an output
# without a file that takes one channel only), ALSA:jack_in/jack_out.
# The C++ tests use the same setup through tests/engine/audio/VirtualAudio.h.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  sed -n '2,24p' "$0" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

write_config() {
  cat >"$dir/asound.conf" <<'EOF'
pcm.jack_out { type jack playback_ports { 0 system:playback_1 } }
pcm.jack_in  { type jack capture_ports  { 0 system:capture_1 } }
pcm.vplay { type file  slave.pcm { type plug slave.pcm "jack_out" }
  file { @func getenv vars [ VAUDIO_PLAYBACK_WAV ] default "playback.wav" }  format "wav" }
pcm.vcap  { type file  slave.pcm { type plug slave.pcm "jack_in" }  file "/dev/null"  format "raw"
  infile { @func getenv vars [ VAUDIO_CAPTURE_RAW ] default "capture.raw" } }
pcm.default { type asym playback.pcm "vplay" capture.pcm "vcap" }
pcm.vring { type plug slave.pcm "jack_out" }
pcm.vmono { type multi  slaves.a { pcm "vring" channels 1 }  bindings.0 { slave a channel 0 } }
EOF
}

write_env() {
  cat >"$dir/env" <<EOF
export JACK_NO_AUDIO_RESERVATION=1
export JACK_NO_START_SERVER=1
export JACK_DEFAULT_SERVER=$1
export ALSA_CONFIG_PATH=$dir/asound.conf
export VAUDIO_CAPTURE_RAW=$dir/capture.raw
export VAUDIO_PLAYBACK_WAV=$dir/playback.wav
EOF
}

case "$cmd" in
start)
  write_config
  [ -e "$dir/capture.raw" ] || : >"$dir/capture.raw"
  # JACK keeps a machine-wide registry of 8 servers, and a server killed
  # without its clean shut-down leaves its entry behind: every server gets a
  # name of its own and is stopped with SIGTERM. At most 4 run at once across
  # all tests (the slots are shared with VirtualAudio.cpp): each holds a lock
  # file that jackd inherits. Wait for a free slot for at most about 60 s.
  lockdir=/tmp/zvtest-audio-locks
  mkdir -p "$lockdir"
  chmod 1777 "$lockdir" 2>/dev/null || true
  slot=$(( $$ % 4 ))
  deadline=$(( $(date +%s) + 60 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    name="zvtest_sh_$$_$RANDOM"
    lock="$lockdir/slot$slot.lock"
    slot=$(( (slot + 1) % 4 ))
    write_env "$name"
    (
      exec 9>>"$lock"  # keeps the name a test program wrote there (see VirtualAudio.cpp)
      flock -n 9 || exit 75
      # shellcheck disable=SC1091
      . "$dir/env"
      # 40 ms blocks at 8000/16000 Hz are whole server periods (see VirtualAudio.cpp)
      exec jackd --no-realtime -d dummy -r 32000 -p 256 -C 2 -P 2 >"$dir/jackd.log" 2>&1
    ) &
    pid=$!
    echo "$pid" >"$dir/jackd.pid"
    # shellcheck disable=SC1091
    . "$dir/env"
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if timeout 5 jack_lsp 2>/dev/null | grep -q system:capture_1; then
        exit 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    sleep 0.1
  done
  echo "no JACK server could be started:" >&2
  cat "$dir/jackd.log" >&2
  rm -f "$dir/jackd.pid"
  exit 1
  ;;
run)
  shift 2
  # shellcheck disable=SC1091
  . "$dir/env"
  exec "$@"
  ;;
stop)
  [ -e "$dir/jackd.pid" ] || exit 0
  pid=$(cat "$dir/jackd.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/jackd.pid"; exit 0; }
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/jackd.pid"
  ;;
*)
  echo "unknown command: $cmd" >&2
  exit 2
  ;;
esac
