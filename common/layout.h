// Block layout shared by parlow and kestry, and their single way of giving up.
#ifndef LAYOUT_H
#define LAYOUT_H

#include <cstdio>
#include <cstdlib>

// An interleaved stream is a run of pairs: left block k, then right block k.
constexpr int block_size = 16384;
constexpr int pair_size = 2 * block_size;

// Message on stdout (never stderr: scripts read it there), status 1.
// Nothing is closed or removed: whatever was created stays as it is.
[[noreturn]] inline void exit_fail(const char *message)
{
	std::fputs(message, stdout);
	std::fputc('\n', stdout);
	std::exit(1);
}

// Status after the usage or closing line: a line that never reached
// stdout is no success.
inline int stdout_status()
{
	return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

#endif
