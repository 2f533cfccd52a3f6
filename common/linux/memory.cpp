// Memory on Linux: anonymous mappings for buffers, aligned for huge pages,
// grown by moving page tables, not bytes.
#include "platform.h"

#include <cstdint>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

namespace sysio {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Anonymous memory, aligned so that the kernel can back it with huge pages
// where it has them at hand (transparent huge pages set to "always"). Not
// asked for by MADV_HUGEPAGE: under the default defrag setting each fault
// then waits for the kernel to compact memory, and with the page cache
// full a 1 GiB stream took 1.2 to 3.1 s to read in, against 1.0 to 1.4 s
// in small pages.
void *map(std::size_t n)
{
	if (n < huge_page) {
		void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
			       0);
		return p == MAP_FAILED ? nullptr : p;
	}
	// Over-ask by one huge page so the start can be aligned to one.
	if (n > std::numeric_limits<std::size_t>::max() - huge_page)
		return nullptr;
	void *p = mmap(nullptr, n + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
		       -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	auto *base = static_cast<unsigned char *>(p);
	const std::size_t skip =
		(huge_page - reinterpret_cast<std::uintptr_t>(base) % huge_page) % huge_page;
	unsigned char *start = base + skip;
	if (skip > 0)
		munmap(base, skip);
	munmap(start + n, huge_page - skip);
	return start;
}

} // namespace

void *impl::grow(void *old, std::size_t oldn, std::size_t n)
{
	if (old == nullptr)
		return map(n);
	void *p = mremap(old, oldn, n, MREMAP_MAYMOVE);
	return p == MAP_FAILED ? nullptr : p;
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
