// Plain standard C++ memory and stream I/O, for any system: the portable
// build and Windows.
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

bool impl::write_gather(std::FILE *f, const gather &g)
{
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs; i++) {
		const unsigned char *p;
		std::size_t n;
		g.segment(i, p, n);
		if (std::fwrite(p, 1, n, f) != n)
			return false;
	}
	// What still sits in the stream's buffer has not reached the file.
	return std::fflush(f) == 0;
}

} // namespace sysio
