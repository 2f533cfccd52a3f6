// Writing on POSIX: writev gathers an output's blocks from memory. A
// failed write's cause is errno, which the calls after it leave alone.
#include "io.h"
#include "platform.h"
#include "progress.h"

#include <cerrno>
#include <cstdint>

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

namespace sysio {

namespace {

#ifdef IOV_MAX
constexpr int batch = IOV_MAX;
#else
constexpr int batch = 16; // the least POSIX allows
#endif

} // namespace

int posix::writev_all(int fd, struct iovec *v, int k)
{
	int i = 0;
	while (i < k) {
		if (v[i].iov_len == 0) {
			i++;
			continue;
		}
		const ssize_t r = writev(fd, v + i, k - i);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			if (r == 0)
				errno = 0;
			return i;
		}
		auto left = static_cast<std::size_t>(r);
		while (i < k && left >= v[i].iov_len) {
			left -= v[i].iov_len;
			i++;
		}
		if (i < k) {
			v[i].iov_base = static_cast<char *>(v[i].iov_base) + left;
			v[i].iov_len -= left;
		}
	}
	return k;
}

bool posix::write_all(int fd, const unsigned char *p, std::size_t n)
{
	struct iovec v = {const_cast<unsigned char *>(p), n};
	return writev_all(fd, &v, 1) == 1;
}

wrote impl::write_gather(std::FILE *f, const gather &g)
{
	struct iovec iov[batch];
	const int fd = fileno(f);
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs;) {
		const std::uint64_t first = i;
		int k = 0;
		std::uint64_t bytes = 0;
		for (; k < batch && i < segs; k++, i++) {
			const piece p = g.segment(i);
			iov[k].iov_base = const_cast<void *>(p.at);
			iov[k].iov_len = p.len;
			bytes += p.len;
		}
		const int done = posix::writev_all(fd, iov, k);
		if (done == k) {
			progress::add(bytes);
			continue;
		}
		// The kernel could not read a block of a mapped input: the file
		// was cut short under the run, or its disk failed.
		const std::uint64_t at = first + static_cast<std::uint64_t>(done);
		if (errno == EFAULT && at < g.blocks)
			return g.from(at) == 0 ? wrote::first_failed : wrote::second_failed;
		return wrote::output_failed;
	}
	return wrote::done;
}

bool impl::out_of_room()
{
	return errno == ENOSPC || errno == EDQUOT;
}

} // namespace sysio
