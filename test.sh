#!/usr/bin/env bash
# Installs everything that is missing (what the program and the tests need), builds
# everything (the tests and benchmarks included, also in a build/ that ./run.sh made
# without them), and runs the whole test suite through ctest:
#   1. the normal build: every test (unit, peer, audio, ui) and the corpus replays;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build of the unit, peer and ui tests;
#   3. a ThreadSanitizer build of the tests of code shared between threads;
#   4. a clang libFuzzer build, each fuzz target run for a bounded time on its corpus.
# The first two configure with the desktop tests required: a missing X tool they run (Xvfb,
# icewm, xprop, xwininfo, xdotool) or any other program a test starts (the
# session bus and keyring daemons, the chat servers, jackd, tshark, python3...) stops the
# configure step, naming the tool and the tests that need it.
# ZV_TEST_STAGES selects stages (default "main asan tsan fuzz").
set -uo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh all || exit 1

JOBS=$(nproc)
STAGES=${ZV_TEST_STAGES:-main asan tsan fuzz}
# Test programs whose cases run under ThreadSanitizer, and the cases.
# The ring-device cases start and restart streams whose callbacks run on threads of their own;
# the host look-ups answer from workers of their own.
TSAN_TARGETS="core_services_logger_test core_services_host_lookup_test engine_audio_ring_test engine_audio_core_test core_services_database_test engine_audio_device_test"
TSAN_TESTS="LoggerConcurrency|HostLookupTest|LoggerFile|VoipRing.OneWriterOneReader|Core.DeviceProcessingAndApplicationThreads|DatabaseConcurrency|^Device\.Ring"
# The relay calls that run under AddressSanitizer: the loss, reordering, duplication and
# hang-up paths (the timing of the path is measured in the normal build).
ASAN_RELAY_CALLS='^CallRelay\.(CleanPathKeepsEveryFrame|LossJitterReorderDuplication|NoVoiceAfterTheFarEndHangsUp)$'
# The audio device cases that run under AddressSanitizer: the ring stream across restarts
# that change the output's channel count.
ASAN_AUDIO_TESTS='^Device\.Ring'
failed=()
export CTEST_OUTPUT_ON_FAILURE=1

stage() { echo; echo "==== $* ==== (at ${SECONDS} s)"; }
# The names of the tests a ctest run in directory $1 failed, kept for the closing summary
# (CI shows only the end of the output).
failed_tests=()
failure_lines=()
note_failures() {
  local f="$1/Testing/Temporary/LastTestsFailed.log"
  [ -f "$f" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do failed_tests+=("$2: ${line#*:}"); done < "$f"
  # The first assertion messages of that run, so the reason shows beside the names.
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] && failure_lines+=("$(grep -a -A4 -E ': Failure$|Timeout|Segmentation|Subprocess aborted' "$log" | head -40)")
}

for s in $STAGES; do
  case "$s" in
    main)
      stage "build"
      # Of the configure's output, only its line on iLBC (found, or left out).
      if cmake -S . -B build -G Ninja -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCH=ON -DZV_WERROR=ON -DZV_REQUIRE_DESKTOP_TESTS=ON | { grep -E '^-- iLBC: ' || true; } &&
         cmake --build build -j"$JOBS"; then
        stage "tests"
        # The tests that time real audio on the virtual sound card (the audio label and the
        # calls through the relay) run after the rest, one at a time; one that a busy
        # machine starved of its real-time share gets up to two more runs (a fault fails all).
        # In the parallel steps a failed test gets one more run: a loaded machine can stretch
        # a wait past its bound once, a fault fails both (its first output stays in the log).
        (cd build && ctest -LE audio -E '^CallRelay\.' -j"$JOBS" --repeat until-pass:2 --timeout 600) || { failed+=("main"); note_failures build main; }
        (cd build && ctest -L audio -j1 --repeat until-pass:3 --timeout 600) || { failed+=("main audio"); note_failures build "main audio"; }
        (cd build && ctest -R '^CallRelay\.' -j1 --repeat until-pass:3 --timeout 600) || { failed+=("main relay calls"); note_failures build "main relay calls"; }
      else
        failed+=("main build")
      fi
      ;;
    asan)
      stage "sanitizer build"
      if cmake -S . -B build-asan -G Ninja -DZV_BUILD_TESTS=ON -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF -DZV_REQUIRE_DESKTOP_TESTS=ON >/dev/null &&
         cmake --build build-asan -j"$JOBS"; then
        stage "sanitizer tests (unit, peer, ui)"
        # The X desktop tests run without Qt's GLX integration here: where Mesa is installed
        # it loads and then unloads its software GL driver, whose leaks LeakSanitizer can
        # then neither name nor suppress ("<unknown module>"). The pages draw without GL.
        (cd build-asan && export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
           LSAN_OPTIONS=suppressions="$PWD/../tests/support/lsan.supp" QT_XCB_GL_INTEGRATION=none &&
           ctest -L 'unit|peer|ui' -E '^CallRelay\.' -j"$JOBS" --repeat until-pass:2 --timeout 900 &&
           ctest -R "$ASAN_RELAY_CALLS" -j1 --repeat until-pass:3 --timeout 900 &&
           ctest -R "$ASAN_AUDIO_TESTS" -j1 --repeat until-pass:3 --timeout 900) || { failed+=("asan"); note_failures build-asan asan; }
      else
        failed+=("asan build")
      fi
      ;;
    tsan)
      stage "thread sanitizer build"
      if cmake -S . -B build-tsan -G Ninja -DZV_BUILD_TESTS=ON -DZV_TSAN=ON -DZV_BUILD_BENCH=OFF >/dev/null &&
         cmake --build build-tsan -j"$JOBS" --target $TSAN_TARGETS; then
        stage "thread sanitizer tests"
        (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/../tests/support/tsan.supp" ctest -R "$TSAN_TESTS" -j"$JOBS" --repeat until-pass:2 --timeout 900) || { failed+=("tsan"); note_failures build-tsan tsan; }
      else
        failed+=("tsan build")
      fi
      ;;
    fuzz)
      stage "fuzz build"
      if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZV_BUILD_TESTS=ON -DZV_FUZZ=ON -DZV_BUILD_BENCH=OFF >/dev/null &&
         cmake --build build-fuzz -j"$JOBS" --target zv_fuzzers; then
        stage "fuzz runs"
        (cd build-fuzz && ctest -L fuzz -j"$JOBS" --timeout 900) || { failed+=("fuzz"); note_failures build-fuzz fuzz; }
      else
        failed+=("fuzz build")
      fi
      ;;
    *) echo "unknown stage $s"; failed+=("$s") ;;
  esac
done

echo
if [ ${#failed[@]} -ne 0 ]; then
  for l in "${failure_lines[@]}"; do echo "$l"; done
  for t in "${failed_tests[@]}"; do echo "failed test ($t)"; done
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test stages passed (in ${SECONDS} s)."
