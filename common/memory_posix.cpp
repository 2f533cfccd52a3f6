// Memory on POSIX: anonymous mappings with huge pages for buffers, and
// inputs held where they already are, in the page cache.
#include "sysio_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Anonymous memory; huge pages cut the faults of a big buffer by a factor
// of 512 where the kernel grants them.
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
#ifdef MADV_HUGEPAGE
	madvise(start, n, MADV_HUGEPAGE);
#endif
	return start;
}

} // namespace

void *impl::grow(void *old, std::size_t oldn, std::size_t n)
{
	if (old == nullptr)
		return map(n);
#if defined(__linux__)
	// Moves page tables, not bytes.
	void *p = mremap(old, oldn, n, MREMAP_MAYMOVE);
	if (p == MAP_FAILED)
		return nullptr;
#ifdef MADV_HUGEPAGE
	madvise(p, n, MADV_HUGEPAGE);
#endif
	return p;
#else
	void *p = map(n);
	if (p != nullptr) {
		std::memcpy(p, old, oldn);
		munmap(old, oldn);
	}
	return p;
#endif
}

std::size_t impl::round_up(std::size_t n)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	return n + (page - n % page) % page;
}

impl::mapped impl::map_file(std::FILE *f, std::size_t n, unsigned char *&data)
{
	const int fd = fileno(f);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return mapped::unavailable;
	void *p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
	if (p == MAP_FAILED)
		return mapped::unavailable;
	// Read in whole now, by the kernel: a read error (EFAULT) shows at the
	// read step. Older kernels know no such advice (EINVAL).
	int r;
	do
		r = madvise(p, n, MADV_POPULATE_READ);
	while (r != 0 && errno == EINTR);
	if (r == 0) {
		data = static_cast<unsigned char *>(p);
		return mapped::done;
	}
	const bool unreadable = errno == EFAULT;
	munmap(p, n);
	return unreadable ? mapped::read_failed : mapped::unavailable;
}

} // namespace sysio
