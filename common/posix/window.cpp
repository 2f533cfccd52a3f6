// Input files read in windows on POSIX: each mapped read-only for the
// kernel to read from, in order, as an output is written; and the
// outputs' own calls: what they are, and cutting them back.
#include "platform.h"

#include <cstdint>
#include <cstdio>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

namespace {

std::uint64_t page()
{
	return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

bool impl::map_window(std::FILE *f, span s, window &w)
{
	// Mappings start on a page; blocks need not, where pages are larger.
	const std::uint64_t skip = s.offset % page();
	const std::size_t n = s.size;
	const std::size_t len = n + static_cast<std::size_t>(skip);
	void *p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fileno(f),
		       static_cast<off_t>(s.offset - skip));
	if (p == MAP_FAILED)
		return false;
	// The kernel reads ahead of the writes as they take the window in
	// order: measured faster on a cold disk than asking for each next
	// window (posix_fadvise WILLNEED), whose calls wait on the reads.
	posix_madvise(p, len, POSIX_MADV_SEQUENTIAL);
	w.base = p;
	w.len = len;
	w.bytes = view(static_cast<const unsigned char *>(p) + skip, n);
	return true;
}

void impl::unmap_window(window &w)
{
	if (w.base != nullptr)
		munmap(w.base, w.len);
	w = window{};
}

bool impl::regular(std::FILE *f)
{
	struct stat st;
	return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

void impl::cut(std::FILE *f, std::uint64_t n)
{
	(void)!ftruncate(fileno(f), static_cast<off_t>(n));
}

} // namespace sysio
