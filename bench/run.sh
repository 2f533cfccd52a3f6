#!/usr/bin/env bash
# Builds a Release binary and benchmarks it on tmpfs and on the disk.
# bench/run.sh [extra arguments for bench.py, e.g. --pairs 15]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target parlow kestry >/dev/null
shm=/dev/shm
disk=${BENCH_DISK:-$PWD/build}
exec python3 bench/bench.py build "$shm" "$disk" "$@"
