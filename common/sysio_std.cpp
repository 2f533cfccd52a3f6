// Plain standard C++ memory and stream I/O, for any system: the portable
// build and Windows.
#include "layout.h"
#include "sysio_impl.h"

#include <cstdlib>

namespace sysio {

void *impl::grow(void *old, std::size_t, std::size_t n)
{
	return std::realloc(old, n);
}

std::size_t impl::round_up(std::size_t n)
{
	return n;
}

long long impl::read_some(std::FILE *f, unsigned char *p, std::size_t n)
{
	const std::size_t r = std::fread(p, 1, n, f);
	if (r == 0 && std::ferror(f))
		return -1;
	return static_cast<long long>(r);
}

std::uint64_t impl::system_budget()
{
	return ~std::uint64_t{0}; // standard C++ cannot ask
}

put impl::copy_gather(std::FILE *f, const gather &g)
{
	// Blocks are read into buf and written a run at a time.
	unsigned char buf[16 * block_size];
	std::size_t filled = 0;
	std::uint64_t next[2] = {~std::uint64_t{0}, ~std::uint64_t{0}}; // where each file stands
	put result = put::done;
	for (std::uint64_t i = 0; i < g.blocks && result == put::done; i++) {
		const unsigned s = g.from(i);
		const std::uint64_t pos = g.at(i);
		if ((next[s] != pos && !seek(g.file[s], pos)) ||
		    std::fread(buf + filled, 1, block_size, g.file[s]) != block_size) {
			result = s == 0 ? put::read_failed : put::right_read_failed;
			break;
		}
		next[s] = pos + block_size;
		filled += block_size;
		if (filled == sizeof buf) {
			if (std::fwrite(buf, 1, filled, f) != filled)
				result = put::write_failed;
			filled = 0;
		}
	}
	// What was read reaches the output even when a later read failed.
	if (result != put::write_failed &&
	    (std::fwrite(buf, 1, filled, f) != filled || std::fflush(f) != 0))
		result = put::write_failed;
	return result;
}

put impl::write_gather(std::FILE *f, const gather &g)
{
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs; i++) {
		const unsigned char *p;
		std::size_t n;
		g.segment(i, p, n);
		if (std::fwrite(p, 1, n, f) != n)
			return put::write_failed;
	}
	// What still sits in the stream's buffer has not reached the file.
	return std::fflush(f) == 0 ? put::done : put::write_failed;
}

got spill(buffer &, std::FILE *&, std::uint64_t, std::int64_t &)
{
	return got::no_memory; // standard C++ has no unnamed temporary files
}

impl::mapped impl::map_file(std::FILE *, std::size_t, unsigned char *&)
{
	return mapped::unavailable; // standard C++ maps nothing
}

} // namespace sysio
