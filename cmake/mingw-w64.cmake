# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# The tests run the .exe files under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Self-contained executables: no MinGW runtime DLLs to ship or to find.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(SETARCH setarch)
if(WINE AND SETARCH)
  # Without address-space randomisation: with it, about one start in
  # 10,000 fails inside wine ("failed to map the shared user data")
  # before the program runs. Only the emulator goes without it.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R ${WINE})
elseif(WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE})
endif()
