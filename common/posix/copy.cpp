// Blocks read with pread as an output is written, on POSIX systems other
// than Linux, where a window of an input cannot be mapped.
#include "io.h"
#include "layout.h"
#include "platform.h"
#include "progress.h"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace sysio {

namespace {

// Reads the block at off of f into to; false on an error or an early end.
bool read_block(std::FILE *f, std::uint64_t off, unsigned char *to)
{
	std::size_t at = 0;
	while (at < std::size_t{block_size}) {
		const ssize_t r =
			pread(fileno(f), to + at, block_size - at, static_cast<off_t>(off + at));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		at += static_cast<std::size_t>(r);
	}
	return true;
}

} // namespace

wrote impl::copy_gather(std::FILE *f, const gather &g)
{
	// Blocks are read into buf and written a run at a time.
	static unsigned char buf[16 * block_size];
	std::size_t filled = 0;
	wrote result = wrote::done;
	for (std::uint64_t i = 0; i < g.blocks; i++) {
		if (!read_block(g.file(i), g.at(i), buf + filled)) {
			result = g.from(i) == 0 ? wrote::first_failed : wrote::second_failed;
			break;
		}
		filled += block_size;
		progress::add(block_size);
		if (filled == sizeof buf && !posix::write_all(fileno(f), buf, filled))
			return wrote::output_failed;
		if (filled == sizeof buf)
			filled = 0;
	}
	// What was read reaches the output even when a later read failed.
	if (!posix::write_all(fileno(f), buf, filled))
		return wrote::output_failed;
	return result;
}

} // namespace sysio
