// Block layout shared by parlow and kestry, and their single way of giving up.
#ifndef LAYOUT_H
#define LAYOUT_H

#include "progress.h"

#include <cstdio>
#include <cstdlib>

// An interleaved stream is a run of pairs: left block k, then right block k.
constexpr int block_size = 16384;
constexpr int pair_size = 2 * block_size;

// Message on stdout (never stderr: scripts read it there), status 1,
// the progress line erased first.
// Only stdout is flushed: an output holds what its own checked writes put
// there, never what a hidden flush at exit might add. Files and memory
// are left to the system, and whatever was created stays.
[[noreturn]] inline void exit_fail(const char *message)
{
	sysio::progress::clear();
	std::fputs(message, stdout);
	std::fputc('\n', stdout);
	std::fflush(stdout);
	std::_Exit(1);
}

// Status after the usage or closing line: a line that never reached
// stdout is no success, and the close may be the first to tell.
inline int stdout_status()
{
	const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
	return std::fclose(stdout) == 0 && flushed ? 0 : 1;
}

#endif
