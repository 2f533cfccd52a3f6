// Block layout shared by parlow and kestry, and their single way of giving up.
#ifndef LAYOUT_H
#define LAYOUT_H

#include "progress.h"

#include <cstdio>
#include <cstdlib>

// An interleaved stream is a run of pairs: left block k, then right block k.
constexpr int block_size = 16384;
constexpr int pair_size = 2 * block_size;

// Message on stdout (never stderr: scripts read it there), status 1, the progress line erased
// first. Only stdout is flushed, so outputs hold only what their checked writes put there;
// files, memory and whatever was created are left to the system.
[[noreturn]] inline void exit_fail(const char *message)
{
	sysio::progress::clear();
	std::fputs(message, stdout);
	std::fputc('\n', stdout);
	std::fflush(stdout);
	std::_Exit(1);
}

// Status after the last line: one that never reached stdout is no success; the close may tell.
inline int stdout_status()
{
	const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
	return std::fclose(stdout) == 0 && flushed ? 0 : 1;
}

#endif
