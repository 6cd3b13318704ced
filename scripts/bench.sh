#!/usr/bin/env bash
# Installs what is missing, builds the gateway and the benchmark, and prints the table of figures.
# Arguments go to the benchmark (--quick for a short run).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja
cmake --build build --target rvx-bench
exec build/bench/rvx-bench "$@"
