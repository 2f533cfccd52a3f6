# 32-bit x86 Linux by Debian's cross compiler (g++-i686-linux-gnu). An
# x86-64 kernel runs i386 programs itself, so there is no emulator, though
# CMake counts the build as cross compiling all the same. The programs
# need the i386 C and C++ runtimes to run (libc6:i386, libstdc++6:i386).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Libraries (libfuse3-dev:i386) come from Debian's multiarch folders:
# pkg-config must look in the i386 one, never at the host's.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
endif()
