// Inputs held where they already are, in the page cache: mapped
// read-only, and read in whole by the kernel at once.
#include "platform.h"
#include "progress.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace sysio {

namespace {

constexpr std::size_t populate_step = std::size_t{8} << 20;

} // namespace

impl::mapped impl::map_file(std::FILE *f, std::size_t n, view &v)
{
	const int fd = fileno(f);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return mapped::unavailable;
	void *p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
	if (p == MAP_FAILED)
		return mapped::unavailable;
	// Read in whole now, by the kernel: a read error (EFAULT) shows at the
	// read step. In windows, the next asked for while this one is read in,
	// so that a cold disk is read in sequence at its own speed. Kernels
	// before 5.14 know no such advice (EINVAL).
	int r = 0;
	for (std::size_t at = 0; at < n && r == 0; at += populate_step) {
		const std::size_t len = n - at < populate_step ? n - at : populate_step;
		if (at + len < n)
			posix_fadvise(fd, static_cast<off_t>(at + len), populate_step,
				      POSIX_FADV_WILLNEED);
		do
			r = madvise(static_cast<unsigned char *>(p) + at, len, MADV_POPULATE_READ);
		while (r != 0 && errno == EINTR);
		progress::add(len);
	}
	if (r == 0) {
		v = view(p, n);
		return mapped::done;
	}
	const bool read_error = errno == EFAULT;
	munmap(p, n);
	return read_error ? mapped::read_failed : mapped::unavailable;
}

} // namespace sysio
