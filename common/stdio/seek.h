// Seeking in a stdio file, which each system with a stdio engine gives in
// its own files.cpp: long offsets, or 64-bit ones on Windows.
#ifndef STDIO_SEEK_H
#define STDIO_SEEK_H

#include <cstdint>
#include <cstdio>

namespace sysio {

// Puts f at byte pos from its start.
bool seek(std::FILE *f, std::uint64_t pos);

} // namespace sysio

#endif
