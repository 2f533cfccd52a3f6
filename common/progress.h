// A progress line on standard error, asked for by DCS_PROGRESS=1, only on a terminal (else nothing
// but the programs' lines); no timer: the reads and writes draw it, at most four times a second.
#ifndef PROGRESS_H
#define PROGRESS_H

#include <cstdint>

namespace sysio::progress {

enum class phase { reading, writing_left, writing_right, one_pass, joining };

// Names what is read (b after a); the first call decides whether there is a line at all.
void name(const char *a, const char *b = nullptr);

// A new phase of total bytes; 0: a stream, whose total is not known.
void begin(phase p, std::uint64_t total);

// n more bytes of the phase moved.
void add(std::uint64_t n);

// Erases the line, before any line of the program's own.
void clear();

} // namespace sysio::progress

#endif
