#!/usr/bin/env bash
# Style and static checks on the sources, after the builds have written
# their compile_commands.json: clang-format on everything in C++, and
# clang-tidy (.clang-tidy) on the programs' own sources, each platform's
# files through the build that compiles them.
set -euo pipefail
cd "$(dirname "$0")/.."

clang-format --dry-run --Werror common/*.h common/*.cpp \
	splitter/main.cpp joiner/main2.cpp tests/fault.cpp tests/eiofs.cpp tests/fc.cpp

# clang-tidy on the programs' own sources that the build compiles, of
# those given (files, or folders ending in /), as CMake picked them for its
# platform; the rest of the arguments go to clang-tidy. The POSIX engine
# of other systems (bsd.cpp) is checked as the posix preset builds it on
# Linux; posix.cpp's lines for the BSDs only by the macOS builds, warnings
# on.
tidy() {
	local build=$1 folders=$2 files
	shift 2
	files=$(python3 - "$build" $folders <<'EOF'
import json, os, sys
build, folders = sys.argv[1], tuple(sys.argv[2:])
with open(os.path.join(build, "compile_commands.json")) as f:
    names = {os.path.relpath(e["file"]) for e in json.load(f)}
files = sorted(n for n in names if n.startswith(folders))
if not files:
    sys.exit(f"lint: {build} compiles nothing under {' '.join(folders)}")
print("\n".join(files))
EOF
)
	mapfile -t files <<<"$files"
	# Even with --quiet clang-tidy counts, file by file, the warnings of
	# system headers it leaves out: only what is left is shown.
	local out status=0
	out=$(clang-tidy --quiet -p "$build" "$@" "${files[@]}" 2>&1) || status=$?
	out=$(grep -Ev '^[0-9]+ warnings? generated\.$' <<<"$out" || true)
	if [[ -n $out ]]; then
		printf '%s\n' "$out"
	fi
	return "$status"
}

tidy build "common/ splitter/ joiner/"
tidy build-portable "common/stdio.cpp common/portable.cpp"
tidy build-posix common/bsd.cpp
# The MinGW headers, read by clang for the Windows target; clang's own
# intrinsics stand in for gcc's.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
tidy build-mingw common/windows.cpp --extra-arg=--target=x86_64-w64-mingw32 \
	--extra-arg=-nostdinc++ --extra-arg=-isystem"$gcc_dir/include/c++" \
	--extra-arg=-isystem"$gcc_dir/include/c++/x86_64-w64-mingw32" \
	--extra-arg=-isystem/usr/x86_64-w64-mingw32/include
echo "lint: clean"
