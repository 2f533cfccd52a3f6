#!/usr/bin/env bash
# Style and static checks on the sources, after the builds have written
# their compile_commands.json: clang-format on everything in C++, and
# clang-tidy (.clang-tidy) on the programs' own sources, each platform's
# files through the build that compiles them.
set -euo pipefail
cd "$(dirname "$0")/.."

clang-format --dry-run --Werror common/*.h common/*.cpp common/*/*.h common/*/*.cpp \
	splitter/main.cpp joiner/main2.cpp tests/fault.cpp tests/eiofs.cpp

# The POSIX files of other systems (posix/budget.cpp and the like) are
# compiled, warnings on, by the macOS builds instead: their headers are
# not this system's.
clang-tidy --quiet -p build common/*.cpp common/posix/start.cpp common/posix/files.cpp \
	common/posix/gather.cpp common/posix/window.cpp common/posix/tmpfile.cpp \
	common/linux/*.cpp splitter/main.cpp joiner/main2.cpp
clang-tidy --quiet -p build-portable common/stdio/*.cpp
# The MinGW headers, read by clang for the Windows target; clang's own
# intrinsics stand in for gcc's.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
clang-tidy --quiet -p build-mingw --extra-arg=--target=x86_64-w64-mingw32 \
	--extra-arg=-nostdinc++ --extra-arg=-isystem"$gcc_dir/include/c++" \
	--extra-arg=-isystem"$gcc_dir/include/c++/x86_64-w64-mingw32" \
	--extra-arg=-isystem/usr/x86_64-w64-mingw32/include common/windows/*.cpp
echo "lint: clean"
