// A progress line on standard error, asked for by DCS_PROGRESS=1 and
// shown only where standard error is a terminal: otherwise nothing at all
// is written but the programs' own lines. No timer: the line is drawn,
// at most four times a second, by the reads and writes that move bytes.
#ifndef PROGRESS_H
#define PROGRESS_H

#include <cstdint>

namespace sysio::progress {

enum class phase { reading, writing_left, writing_right, one_pass, joining };

extern bool on;

// Names what is read for the line from now on, b after a where both are.
// The first call decides whether there is a line at all.
void name(const char *a, const char *b = nullptr);

// A new phase of total bytes; 0: a stream, whose total is not known.
void begin(phase p, std::uint64_t total);

void step(std::uint64_t n);

// n more bytes of the phase moved.
inline void add(std::uint64_t n)
{
	if (on)
		step(n);
}

// Erases the line, before any line of the program's own.
void clear();

} // namespace sysio::progress

#endif
