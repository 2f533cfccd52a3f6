// Seeking in a stdio file, for stdio.cpp: each system with a stdio engine
// gives its own, long offsets in portable.cpp, 64-bit ones in windows.cpp.
#ifndef SYSIO_STDIO_SEEK_H
#define SYSIO_STDIO_SEEK_H

#include <cstdint>
#include <cstdio>

namespace sysio {

// Puts f at byte pos from its start.
bool seek(std::FILE *f, std::uint64_t pos);

} // namespace sysio

#endif
