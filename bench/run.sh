#!/usr/bin/env bash
# Builds a Release binary and benchmarks it on tmpfs and on the disk.
# bench/run.sh [extra arguments for bench.py, e.g. --pairs 15]
# bench/run.sh --sizes 1024 --modes stream,piped: streams from a pipe alone,
# within the budget and past a 64 MiB one, against a pipe copy
# bench/run.sh --sizes 1024 --modes peak: a stream held with its outputs on
# /dev/shm, each run in a memory cgroup of its own (needs root): the
# group's peak against the stream's size
# bench/run.sh --cold [...]: on the disk only, every run from a cold page
# cache inside a small memory cgroup (needs root), e.g. --sizes 2048
# bench/run.sh --wine [...]: the Windows build under wine on tmpfs, against
# a CopyFileW copy under the same launcher, in the wine prefix of the
# mingw tests (build-mingw/wineprefix) unless WINEPREFIX names another
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --wine ]]; then
	shift
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw --target parlow kestry >/dev/null
	x86_64-w64-mingw32-g++-posix -O2 -municode -static bench/wincopy.cpp \
		-o build-mingw/wincopy.exe
	# The Windows tests' prefix in the build folder, never ~/.wine.
	export WINEPREFIX=${WINEPREFIX:-$PWD/build-mingw/wineprefix}
	WINEDEBUG=${WINEDEBUG:--all} exec python3 bench/bench.py build-mingw --wine /dev/shm "$@"
fi
cmake --preset default >/dev/null
cmake --build --preset default --target parlow kestry >/dev/null
shm=/dev/shm
disk=${BENCH_DISK:-$PWD/build}
if [[ ${1:-} == --cold ]]; then
	shift
	exec python3 bench/bench.py build --cold "$disk" "$@"
fi
exec python3 bench/bench.py build "$shm" "$disk" "$@"
