// POSIX: anonymous mappings with huge pages, read and writev on the
// descriptors, and files told apart by device and inode.
#include "sysio.h"
#include "sysio_impl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

void start(int, char **)
{
	// The root directory: it reads and writes as nothing, and opening
	// /dev/stdin and the like on it fails as a directory would.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			open("/", O_RDONLY | O_DIRECTORY); // lowest free: this one
	std::signal(SIGPIPE, SIG_IGN);
	std::signal(SIGXFSZ, SIG_IGN);
}

std::FILE *open_input(const char *path)
{
	std::FILE *f = std::fopen(path, "rb");
	if (f == nullptr)
		return nullptr;
	struct stat st;
	if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
		std::fclose(f);
		errno = EISDIR;
		return nullptr;
	}
	return f;
}

std::FILE *open_output(const char *path)
{
	return std::fopen(path, "wb");
}

std::int64_t length(std::FILE *f, const char *)
{
	// On the descriptor: stdio would read ahead into its own buffer,
	// which the reads below bypass.
	const int fd = fileno(f);
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
		return -1;
	const off_t n = lseek(fd, 0, SEEK_END);
	if (n < 0 || lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	return n;
}

bool same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISREG(sa.st_mode) &&
	       sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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

long long impl::read_some(std::FILE *f, unsigned char *p, std::size_t n)
{
	// Linux moves at most about 2 GiB a call anyway.
	if (n > (std::size_t{1} << 30))
		n = std::size_t{1} << 30;
	for (;;) {
		const ssize_t r = read(fileno(f), p, n);
		if (r >= 0 || errno != EINTR)
			return r;
	}
}

bool impl::write_gather(std::FILE *f, const gather &g)
{
#ifdef IOV_MAX
	constexpr int batch = IOV_MAX;
#else
	constexpr int batch = 16;
#endif
	struct iovec iov[batch];
	const int fd = fileno(f);
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs;) {
		int k = 0;
		for (; k < batch && i < segs; k++, i++) {
			const unsigned char *p;
			std::size_t n;
			g.segment(i, p, n);
			iov[k].iov_base = const_cast<unsigned char *>(p);
			iov[k].iov_len = n;
		}
		// writev may stop part way; carry on from where it stopped.
		struct iovec *v = iov;
		while (k > 0) {
			const ssize_t r = writev(fd, v, k);
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				return false;
			auto left = static_cast<std::size_t>(r);
			while (k > 0 && left >= v->iov_len) {
				left -= v->iov_len;
				v++;
				k--;
			}
			if (k > 0) {
				v->iov_base = static_cast<char *>(v->iov_base) + left;
				v->iov_len -= left;
			}
		}
	}
	return true;
}

} // namespace sysio
