// Inputs held where they already are, in the page cache: mapped
// read-only, and read in whole by the kernel at once.
#include "platform.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>

namespace sysio {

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
	// read step. Kernels before 5.14 know no such advice (EINVAL).
	int r;
	do
		r = madvise(p, n, MADV_POPULATE_READ);
	while (r != 0 && errno == EINTR);
	if (r == 0) {
		v = view(p, n);
		return mapped::done;
	}
	const bool read_error = errno == EFAULT;
	munmap(p, n);
	return read_error ? mapped::read_failed : mapped::unavailable;
}

} // namespace sysio
