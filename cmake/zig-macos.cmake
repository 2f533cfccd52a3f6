# macOS by zig's clang, with the SDK headers and libraries zig carries:
# a compile-and-link check of the programs, which cannot run here.
# ZIG_TARGET (x86_64-macos or aarch64-macos) is set by the presets.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${ZIG_ARCH})
set(zig_dir ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_CXX_COMPILER ${zig_dir}/c++-${ZIG_TARGET})
set(CMAKE_AR ${zig_dir}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${zig_dir}/zig-ranlib CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TARGET ZIG_ARCH)
set(CMAKE_INSTALL_LIBDIR lib) # nothing is installed from these builds
