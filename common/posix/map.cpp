// Inputs held in the page cache on POSIX systems other than Linux: read
// through once with read(), so that a read error is the read step's, and
// then mapped read-only for the kernel to write the outputs from.
#include "platform.h"
#include "progress.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

namespace {

// Reads the first n bytes of fd from its start; false on an error or an
// early end.
bool read_through(int fd, std::size_t n)
{
	static unsigned char scratch[1 << 20];
	std::size_t at = 0;
	while (at < n) {
		const std::size_t want = n - at < sizeof scratch ? n - at : sizeof scratch;
		const ssize_t r = pread(fd, scratch, want, static_cast<off_t>(at));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		at += static_cast<std::size_t>(r);
		progress::add(static_cast<std::uint64_t>(r));
	}
	return true;
}

} // namespace

impl::mapped impl::map_file(std::FILE *f, std::size_t n, view &v)
{
	const int fd = fileno(f);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return mapped::unavailable;
	void *p = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		return mapped::unavailable;
	if (!read_through(fd, n)) {
		munmap(p, n);
		return mapped::read_failed;
	}
	v = view(p, n);
	return mapped::done;
}

} // namespace sysio
