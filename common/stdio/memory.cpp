// Memory in plain standard C++, for the portable build and Windows: the
// heap, no budget of the system's, and no mappings.
#include "platform.h"

#include <cstdlib>

namespace sysio {

void *impl::grow(void *old, std::size_t, std::size_t n)
{
	return std::realloc(old, n);
}

void impl::release(void *p, std::size_t)
{
	std::free(p);
}

std::size_t impl::round_up(std::size_t n)
{
	return n;
}

std::uint64_t impl::system_budget()
{
	return ~std::uint64_t{0}; // standard C++ cannot ask
}

std::uint64_t impl::room()
{
	return ~std::uint64_t{0};
}

impl::mapped impl::map_file(std::FILE *, std::size_t, view &)
{
	return mapped::unavailable; // standard C++ maps nothing
}

} // namespace sysio
