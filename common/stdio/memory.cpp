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

// Nor can it map a window of a file: files are read block by block, and
// both channels in two passes.
bool impl::map_window(std::FILE *, span, window &)
{
	return false;
}

void impl::unmap_window(window &)
{
}

bool impl::regular(std::FILE *)
{
	return false;
}

void impl::cut(std::FILE *, std::uint64_t)
{
}

} // namespace sysio
