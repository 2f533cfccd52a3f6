#include "sysio.h"

#include "layout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(SYSIO_PORTABLE)
#include <filesystem>
#include <system_error>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace sysio {

namespace {

// Streams of unknown length grow from here, doubling.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

#if !defined(SYSIO_PORTABLE)

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Anonymous memory arrives zero-filled; huge pages cut the faults of a
// big buffer by a factor of 512 where the kernel grants them.
void *map(std::size_t n)
{
	if (n < huge_page) {
		void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		return p == MAP_FAILED ? nullptr : p;
	}
	// Over-ask by one huge page so the start can be aligned to one.
	if (n > std::numeric_limits<std::size_t>::max() - huge_page)
		return nullptr;
	void *p = mmap(nullptr, n + huge_page, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	auto base = reinterpret_cast<std::uintptr_t>(p);
	std::uintptr_t start = (base + huge_page - 1) & ~(huge_page - 1);
	if (start > base)
		munmap(p, start - base);
	munmap(reinterpret_cast<void *>(start + n), base + huge_page - start);
#ifdef MADV_HUGEPAGE
	madvise(reinterpret_cast<void *>(start), n, MADV_HUGEPAGE);
#endif
	return reinterpret_cast<void *>(start);
}

void *grow(void *old, std::size_t oldn, std::size_t n)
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

std::size_t round_to_page(std::size_t n)
{
	auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	return n + (page - n % page) % page;
}

// One call's worth: a count, 0 at the end, -1 on error.
long long read_some(std::FILE *f, unsigned char *p, std::size_t n)
{
	// Linux moves at most about 2 GiB a call anyway.
	if (n > (std::size_t{1} << 30))
		n = std::size_t{1} << 30;
	for (;;) {
		ssize_t r = read(fileno(f), p, n);
		if (r >= 0 || errno != EINTR)
			return r;
	}
}

#else

// Room added by growing is only ever filled by reads, so only the first
// block needs to arrive zero-filled.
void *grow(void *old, std::size_t, std::size_t n)
{
	return old == nullptr ? std::calloc(n, 1) : std::realloc(old, n);
}

std::size_t round_to_page(std::size_t n)
{
	return n;
}

long long read_some(std::FILE *f, unsigned char *p, std::size_t n)
{
	std::size_t r = std::fread(p, 1, n, f);
	if (r == 0 && std::ferror(f))
		return -1;
	return static_cast<long long>(r);
}

#endif

// Reads until b holds want bytes or the input ends; false on a read error.
bool read_upto(buffer &b, std::FILE *f, std::size_t want)
{
	while (b.size < want) {
		long long r = read_some(f, b.data + b.size, want - b.size);
		if (r < 0)
			return false;
		if (r == 0)
			break;
		b.size += static_cast<std::size_t>(r);
	}
	return true;
}

} // namespace

void hold_std_streams()
{
#if !defined(SYSIO_PORTABLE)
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			open("/dev/null", O_RDONLY); // lowest free: this one
#endif
}

std::FILE *open_input(const char *path)
{
	std::FILE *f = std::fopen(path, "rb");
	if (f == nullptr)
		return nullptr;
#if !defined(SYSIO_PORTABLE)
	struct stat st;
	bool dir = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
#else
	std::error_code ec;
	bool dir = std::filesystem::is_directory(path, ec);
#endif
	if (dir) {
		std::fclose(f);
		errno = EISDIR;
		return nullptr;
	}
	return f;
}

std::int64_t length(std::FILE *f)
{
#if defined(_WIN32)
	if (_fseeki64(f, 0, SEEK_END) != 0)
		return -1;
	std::int64_t n = _ftelli64(f);
	if (n < 0 || _fseeki64(f, 0, SEEK_SET) != 0)
		return -1;
#elif !defined(SYSIO_PORTABLE)
	// On the descriptor: stdio would read ahead into its own buffer,
	// which the reads below bypass.
	const int fd = fileno(f);
	off_t n = lseek(fd, 0, SEEK_END);
	if (n < 0 || lseek(fd, 0, SEEK_SET) != 0)
		return -1;
#else
	if (std::fseek(f, 0, SEEK_END) != 0)
		return -1;
	std::int64_t n = std::ftell(f);
	if (n < 0 || std::fseek(f, 0, SEEK_SET) != 0)
		return -1;
#endif
	return n;
}

bool reserve(buffer &b, std::uint64_t n)
{
	if (n <= b.cap)
		return true;
	if (n > std::numeric_limits<std::size_t>::max() / 2)
		return false;
	std::size_t cap = round_to_page(static_cast<std::size_t>(n));
	void *p = grow(b.data, b.cap, cap);
	if (p == nullptr)
		return false;
	b.data = static_cast<unsigned char *>(p);
	b.cap = cap;
	return true;
}

got fill(buffer &b, std::FILE *f, std::int64_t n, bool to_end)
{
	b.size = 0;
	if (n >= 0) {
		auto want = static_cast<std::uint64_t>(n);
		if (!reserve(b, want))
			return got::no_memory;
		if (!read_upto(b, f, static_cast<std::size_t>(want)))
			return got::short_read;
		if (b.size < want)
			return got::short_read;
		if (!to_end)
			return got::all;
		// Probe before growing: a file that ends where it was measured
		// must not cost a bigger buffer.
		unsigned char probe;
		long long r = read_some(f, &probe, 1);
		if (r < 0)
			return got::short_read;
		if (r == 0)
			return got::all;
		if (!reserve(b, b.size + 1))
			return got::no_memory;
		b.data[b.size++] = probe;
	}
	for (;;) {
		if (b.size == b.cap) {
			std::size_t more = b.cap < first_chunk ? first_chunk : b.cap;
			if (!reserve(b, std::uint64_t{b.cap} + more))
				return got::no_memory;
		}
		if (!read_upto(b, f, b.cap))
			return got::short_read;
		if (b.size < b.cap) // stopped short of cap: the input has ended
			return got::all;
	}
}

bool write_blocks(std::FILE *f, const unsigned char *const *src, int nsrc,
		  std::size_t offset, std::size_t stride, std::uint64_t count,
		  const unsigned char *pad, std::size_t pad_len)
{
	const std::uint64_t blocks = count * static_cast<std::uint64_t>(nsrc);
	const std::uint64_t segs = blocks + (pad_len + block_size - 1) / block_size;
	// Segment i: a data block while i < blocks, then a piece of padding.
	auto seg = [&](std::uint64_t i, const unsigned char *&p, std::size_t &n) {
		if (i < blocks) {
			p = src[i % static_cast<unsigned>(nsrc)] + offset +
			    (i / static_cast<unsigned>(nsrc)) * stride;
			n = block_size;
		} else {
			std::size_t done = static_cast<std::size_t>(i - blocks) * block_size;
			p = pad;
			n = pad_len - done < std::size_t{block_size} ? pad_len - done
								      : std::size_t{block_size};
		}
	};
#if !defined(SYSIO_PORTABLE)
#ifdef IOV_MAX
	constexpr int batch = IOV_MAX;
#else
	constexpr int batch = 16;
#endif
	struct iovec iov[batch];
	const int fd = fileno(f);
	for (std::uint64_t i = 0; i < segs;) {
		int k = 0;
		for (; k < batch && i < segs; k++, i++) {
			const unsigned char *p;
			std::size_t n;
			seg(i, p, n);
			iov[k].iov_base = const_cast<unsigned char *>(p);
			iov[k].iov_len = n;
		}
		// writev may stop part way; carry on from where it stopped.
		struct iovec *v = iov;
		while (k > 0) {
			ssize_t r = writev(fd, v, k);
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
#else
	for (std::uint64_t i = 0; i < segs; i++) {
		const unsigned char *p;
		std::size_t n;
		seg(i, p, n);
		if (std::fwrite(p, 1, n, f) != n)
			return false;
	}
	// What still sits in the stream's buffer has not reached the file.
	return std::fflush(f) == 0;
#endif
}

} // namespace sysio
