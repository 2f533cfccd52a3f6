// Memory on POSIX systems other than Linux: anonymous mappings, grown by
// a new mapping and a copy, since POSIX has no mremap.
#include "platform.h"

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace sysio {

namespace {

void *map(std::size_t n)
{
	void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

} // namespace

// The old size first, the new second, as mremap takes them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void *impl::grow(void *old, std::size_t oldn, std::size_t n)
{
	void *p = map(n);
	if (p != nullptr && old != nullptr) {
		std::memcpy(p, old, oldn);
		munmap(old, oldn);
	}
	return p;
}

void impl::release(void *p, std::size_t n)
{
	if (p != nullptr)
		munmap(p, n);
}

std::size_t impl::round_up(std::size_t n)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	return n + (page - n % page) % page;
}

} // namespace sysio
