// POSIX (and Linux where it helps): anonymous mappings with huge pages,
// read and writev on the descriptors, splice for blocks that go from one
// file to another, files told apart by device and inode, and the memory
// budget from the system's own accounts.
#include "layout.h"
#include "sysio.h"
#include "sysio_impl.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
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

// The start of a small file of the system's, or "" where there is none.
std::string text_of(const char *path)
{
	char text[8192];
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::string();
	const ssize_t len = read(fd, text, sizeof text);
	close(fd);
	return len > 0 ? std::string(text, static_cast<std::size_t>(len)) : std::string();
}

// The first number after key in the file at path (the whole file when key
// is empty), or none.
bool number_in(const char *path, std::uint64_t &n, const char *key = "")
{
	const std::string text = text_of(path);
	const char *p = *key != '\0' ? std::strstr(text.c_str(), key) : text.c_str();
	if (p == nullptr)
		return false;
	p += std::strlen(key);
	while (*p == ' ')
		p++;
	if (*p < '0' || *p > '9')
		return false; // "max": no limit
	n = std::strtoull(p, nullptr, 10);
	return true;
}

// What the control group at base + path, and each one above it, still let
// the process take: the least of their limits less what they use.
std::uint64_t group_room(const std::string &base, std::string path, const char *limit,
			 const char *usage)
{
	std::uint64_t room = ~std::uint64_t{0};
	for (;;) {
		std::uint64_t max = 0, used = 0;
		if (number_in((base + path + "/" + limit).c_str(), max)) {
			number_in((base + path + "/" + usage).c_str(), used);
			const std::uint64_t left = max > used ? max - used : 0;
			if (left < room)
				room = left;
		}
		const std::size_t slash = path.rfind('/');
		if (path.empty() || slash == std::string::npos)
			return room;
		path.resize(slash);
	}
}

// The room the process's control groups leave it: the unified hierarchy
// ("0::/path") and the older memory controller ("n:memory:/path").
std::uint64_t cgroup_room()
{
	std::uint64_t room = ~std::uint64_t{0};
	const std::string text = text_of("/proc/self/cgroup");
	for (const char *line = text.c_str(); *line != '\0';) {
		const std::size_t n = std::strcspn(line, "\n");
		const std::string l(line, n);
		line += n + (line[n] == '\n' ? 1 : 0);
		std::uint64_t r = room;
		if (l.compare(0, 3, "0::") == 0)
			r = group_room("/sys/fs/cgroup", l.substr(3), "memory.max",
				       "memory.current");
		else if (l.find(":memory:") != std::string::npos)
			r = group_room("/sys/fs/cgroup/memory", l.substr(l.find(":memory:") + 8),
				       "memory.limit_in_bytes", "memory.usage_in_bytes");
		if (r < room)
			room = r;
	}
	return room;
}

// Writes the k pieces at v to fd; writev may stop part way, so this
// carries on from where it stopped.
bool writev_all(int fd, struct iovec *v, int k)
{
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
	return true;
}

bool write_all(int fd, const unsigned char *p, std::size_t n)
{
	struct iovec v = {const_cast<unsigned char *>(p), n};
	return writev_all(fd, &v, 1);
}

// Blocks go from the inputs into a pipe and on to the output by splice:
// the kernel moves page references in and copies once out, as cp does.
// Where a file takes no splice (a device such as /dev/full), the bytes
// go through buf instead.
struct mover {
	int out = -1;
	int pipe_r = -1, pipe_w = -1;
	std::size_t held = 0, cap = 0; // bytes in the pipe, and its size
	bool splice_in = true, splice_out = true;
	unsigned char buf[block_size];

	// Moves what the pipe holds to out.
	bool drain()
	{
		while (held > 0) {
			ssize_t r;
			if (splice_out) {
				r = splice(pipe_r, nullptr, out, nullptr, held, SPLICE_F_MOVE);
				if (r < 0 && errno == EINVAL) {
					splice_out = false;
					continue;
				}
			} else {
				r = read(pipe_r, buf, held < sizeof buf ? held : sizeof buf);
				if (r > 0 && !write_all(out, buf, static_cast<std::size_t>(r)))
					return false;
			}
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				return false;
			held -= static_cast<std::size_t>(r);
		}
		return true;
	}

	// Moves the block at offset off of from to out, by way of the pipe.
	put move(std::FILE *from, std::uint64_t off)
	{
		const int in = fileno(from);
		std::size_t n = block_size;
		if (held + n > cap && !drain())
			return put::write_failed;
		auto pos = static_cast<loff_t>(off);
		while (n > 0) {
			ssize_t r;
			if (splice_in) {
				// A pipe whose pages are short of full may run out of
				// room before it holds cap bytes: then, and only while
				// it holds any, a splice must not wait for room.
				const unsigned nowait = held > 0 ? SPLICE_F_NONBLOCK : 0;
				r = splice(in, &pos, pipe_w, nullptr, n, SPLICE_F_MOVE | nowait);
				if (r < 0 && errno == EAGAIN && held > 0) {
					if (!drain())
						return put::write_failed;
					continue;
				}
				if (r < 0 && errno == EINVAL) {
					splice_in = false;
					continue;
				}
				if (r > 0)
					held += static_cast<std::size_t>(r);
			} else {
				if (!drain())
					return put::write_failed;
				r = pread(in, buf, n, static_cast<off_t>(pos));
				if (r > 0 && !write_all(out, buf, static_cast<std::size_t>(r)))
					return put::write_failed;
				if (r > 0)
					pos += r;
			}
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				return put::read_failed;
			n -= static_cast<std::size_t>(r);
		}
		return put::done;
	}
};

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
	// A regular file that measures 0 is empty, or one of the system's
	// (under /proc) that holds bytes all the same: only a read tells.
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
		unsigned char probe;
		return pread(fd, &probe, 1, 0) == 0 ? 0 : -1;
	}
	const off_t n = lseek(fd, 0, SEEK_END);
	if (n < 0 || lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	return n;
}

bool same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
		return false;
	if (S_ISREG(sa.st_mode))
		return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
	// A disk is one file under every node that names it. Character
	// devices (/dev/null) hold nothing that a write could spoil.
	return S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

std::uint64_t impl::system_budget()
{
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	const long pages = sysconf(_SC_PHYS_PAGES);
	std::uint64_t budget =
		pages > 0 ? static_cast<std::uint64_t>(pages) * page / 2 : ~std::uint64_t{0};
	std::uint64_t kib = 0;
	if (number_in("/proc/meminfo", kib, "MemAvailable:") && kib * 1024 < budget)
		budget = kib * 1024;
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		std::uint64_t used = 0; // address space taken now, in pages
		number_in("/proc/self/statm", used);
		const std::uint64_t taken = used * page + slack;
		const std::uint64_t room = rl.rlim_cur > taken ? rl.rlim_cur - taken : 0;
		if (room < budget)
			budget = room;
	}
	const std::uint64_t room = cgroup_room();
	return room < budget ? room : budget;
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

put impl::copy_gather(std::FILE *f, const gather &g)
{
	mover m;
	m.out = fileno(f);
	int fds[2];
	if (pipe(fds) == 0) {
		m.pipe_r = fds[0];
		m.pipe_w = fds[1];
		fcntl(m.pipe_w, F_SETPIPE_SZ, 1 << 20);
		const int size = fcntl(m.pipe_w, F_GETPIPE_SZ);
		m.cap = size > 0 ? static_cast<std::size_t>(size) : 0;
	}
	if (m.cap < std::size_t{block_size})
		m.splice_in = false;
	put result = put::done;
	for (std::uint64_t i = 0; i < g.blocks && result == put::done; i++) {
		result = m.move(g.file[g.from(i)], g.at(i));
		if (result == put::read_failed && g.from(i) == 1)
			result = put::right_read_failed;
	}
	// What was read reaches the output even when a later read failed.
	if (result != put::write_failed && !m.drain())
		result = put::write_failed;
	if (m.pipe_r >= 0) {
		close(m.pipe_r);
		close(m.pipe_w);
	}
	return result;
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
		if (!writev_all(fd, iov, k))
			return false;
	}
	return true;
}

} // namespace sysio
