#!/usr/bin/env bash
# Installs what is missing, builds the gateway and runs it in a working folder
# of its own (default ./run), where it keeps ./data: configuration, logs, certificates.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
workdir=${1:-$top/run}
if [ "$(id -u)" -eq 0 ]; then "$top/scripts/install-deps.sh"; else sudo "$top/scripts/install-deps.sh"; fi
cmake -S "$top" -B "$top/build" -G Ninja
cmake --build "$top/build" --target rvx
mkdir -p "$workdir"
cd "$workdir"
exec "$top/build/rvx-main/rvx"
