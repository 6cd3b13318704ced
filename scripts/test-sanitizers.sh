#!/usr/bin/env bash
# Sanitizer runs, after the normal build and tests (scripts/test.sh):
#  - build-asan: everything built with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
#    plus the fuzz targets; runs every test, and every fuzz target for RVX_FUZZ_SECONDS.
#  - build-tsan: the tests of the threaded parts (Modbus client, the server's poll thread, the
#    gateway's connection thread, the supervision loop) under ThreadSanitizer.
# Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${RVX_FUZZ_SECONDS:-10}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# Test suites that run threads of their own or drive the ones of the code under test: the Modbus
# client, the server host's poll thread (also reading the trust folders again while clients
# connect), the gateway's connection thread and the supervision loop with its restarts. The signal
# tests are left out: ThreadSanitizer defers signals to points of its own choosing, which changes
# what those tests check.
tsan_suites='ModbusClient[A-Za-z]*|RegisterOrder|TextRegisters|ServerHostTest|ClientCertificateTest|Gateway[A-Za-z]*'
tsan_suites+='|Supervision|FailedStart|Upload|RestartMethod|RestartDelay|ConfigurationChange|Soak|StalledPeer|SlowLink'
tsan_suites+='|RequestLimits|StrayFileInATrustFolder|StrayFilesInTheTrustFolders|RevocationOfAnAuthoritysClient|RevocationListCutShortWhileRunning'
tsan_tests="(^|/)($tsan_suites)\\."

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/sanitizers/tsan-suppressions.txt"

cmake -S . -B build-asan -G Ninja "${clang[@]}" -DRVX_SANITIZE=address,undefined -DRVX_FUZZ=ON \
  -DRVX_FUZZ_SECONDS="$fuzz_seconds"
cmake --build build-asan
# The benchmark's smoke run judges no figure and the normal run already keeps it working.
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE bench

cmake -S . -B build-tsan -G Ninja "${clang[@]}" -DRVX_SANITIZE=thread
cmake --build build-tsan --target rvx-lib-tests rvx-main-tests
# ThreadSanitizer of clang 14 cannot map its shadow memory on kernels that randomise the address
# space with more bits than it expects; without randomisation it always can.
no_aslr=()
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr=(setarch "$(uname -m)" -R)
"${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests"
