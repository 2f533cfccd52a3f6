// The Linux engine's own calls, beside posix.cpp: the memory budget from
// the system's accounts, buffers grown by mremap, files mapped and read in
// whole, blocks moved by splice, streams spilled by O_TMPFILE and splice,
// inputs noted by statx and probed by a lease, and pipes made larger.

#include "layout.h"
#include "platform.h"
#include "posix_io.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// The memory budget on Linux, from the system's own accounts: physical
// and available memory, the address-space limit, the control groups, and
// on a 32-bit process the address space still free; and the room left
// now, read again as a stream's buffer grows.
namespace sysio {

namespace {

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

// Where the line that starts with key begins in text, or nullptr: a key
// may end another one ("inactive_file" in "total_inactive_file").
const char *line_of(const std::string &text, const char *key)
{
	for (const char *p = std::strstr(text.c_str(), key); p != nullptr;
	     p = std::strstr(p + 1, key))
		if (p == text.c_str() || p[-1] == '\n')
			return p;
	return nullptr;
}

// The first number after key, at the start of a line, in the file at path
// (the whole file when key is empty), or none.
bool number_in(const char *path, std::uint64_t &n, const char *key = "")
{
	const std::string text = text_of(path);
	const char *p = *key != '\0' ? line_of(text, key) : text.c_str();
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

// A control group version's names: its limit's and its usage's files, and
// its inactive page cache's key in memory.stat.
struct knobs {
	const char *limit;
	const char *usage;
	const char *inactive;
};

// What the control group at base + path, and each one above it, still let
// the process take: the least of their limits less what they use and the
// headroom. Their inactive page cache, which the kernel drops or writes
// back before it kills (an earlier file read once, a spill on a disk), is
// room, not use; the rest of their page cache is use.
std::uint64_t group_room(const std::string &base, std::string path, const knobs &k)
{
	std::uint64_t room = ~std::uint64_t{0};
	for (;;) {
		std::uint64_t max = 0, used = 0, cache = 0;
		if (number_in((base + path + "/" + k.limit).c_str(), max)) {
			number_in((base + path + "/" + k.usage).c_str(), used);
			number_in((base + path + "/memory.stat").c_str(), cache, k.inactive);
			used = used > cache ? used - cache : 0;
			const std::uint64_t left = impl::left_below(max, used);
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
			r = group_room("/sys/fs/cgroup", l.substr(3),
				       {"memory.max", "memory.current", "inactive_file "});
		else if (l.find(":memory:") != std::string::npos)
			r = group_room("/sys/fs/cgroup/memory", l.substr(l.find(":memory:") + 8),
				       {"memory.limit_in_bytes", "memory.usage_in_bytes",
					"total_inactive_file "});
		if (r < room)
			room = r;
	}
	return room;
}

// The largest run of addresses that no mapping takes, from the process's
// own map: what one more mapping can have. Above the last mapping (the
// stack) there is next to nothing.
std::uint64_t largest_gap()
{
	const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return ~std::uint64_t{0};
	std::string text;
	char chunk[8192];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof chunk)) > 0)
		text.append(chunk, static_cast<std::size_t>(n));
	close(fd);
	std::uint64_t gap = 0, last_end = 0;
	for (const char *line = text.c_str(); *line != '\0';) {
		char *end = nullptr;
		const std::uint64_t lo = std::strtoull(line, &end, 16);
		const std::uint64_t hi = *end == '-' ? std::strtoull(end + 1, nullptr, 16) : lo;
		if (lo > last_end && lo - last_end > gap)
			gap = lo - last_end;
		if (hi > last_end)
			last_end = hi;
		line += std::strcspn(line, "\n");
		if (*line == '\n')
			line++;
	}
	return gap;
}

std::uint64_t room_now()
{
	std::uint64_t room = ~std::uint64_t{0};
	std::uint64_t total = 0, avail = 0;
	if (number_in("/proc/meminfo", total, "MemTotal:") &&
	    number_in("/proc/meminfo", avail, "MemAvailable:") && total >= avail)
		room = impl::left_below(total * 1024, (total - avail) * 1024);
	const std::uint64_t group = cgroup_room();
	return group < room ? group : room;
}

// Half the physical memory, or less: the room now, an address-space
// limit, a 32-bit process's largest free run of addresses.
std::uint64_t most_of(std::uint64_t now)
{
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	const long pages = sysconf(_SC_PHYS_PAGES);
	std::uint64_t budget =
		pages > 0 ? static_cast<std::uint64_t>(pages) * page / 2 : ~std::uint64_t{0};
	if (now < budget)
		budget = now;
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		std::uint64_t used = 0; // address space taken now, in pages
		number_in("/proc/self/statm", used);
		const std::uint64_t taken = used * page + slack;
		const std::uint64_t left = rl.rlim_cur > taken ? rl.rlim_cur - taken : 0;
		if (left < budget)
			budget = left;
	}
	// A 32-bit process holds its inputs in one address space of 4 GiB or
	// less, each input in one piece.
	if (sizeof(void *) < 8) {
		const std::uint64_t gap = largest_gap();
		const std::uint64_t left = gap > slack ? gap - slack : 0;
		if (left < budget)
			budget = left;
	}
	return budget;
}

} // namespace

impl::memory impl::memory_now()
{
	const std::uint64_t room = room_now();
	return {most_of(room), room};
}

// Memory on Linux: anonymous mappings for buffers, aligned for huge pages,
// grown by moving page tables, not bytes.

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

void *impl::grow(void *old, std::size_t oldn, std::size_t &n)
{
	n = posix::whole_pages(n);
	if (old == nullptr)
		return map(n);
	void *p = mremap(old, oldn, n, MREMAP_MAYMOVE);
	return p == MAP_FAILED ? nullptr : p;
}

// Inputs held where they already are, in the page cache: mapped
// read-only, and read in whole by the kernel at once.

namespace {

constexpr std::size_t populate_step = std::size_t{8} << 20;

// Has the kernel read n bytes of the mapping p of fd in, a step at a time,
// so that a read error (EFAULT) shows at the read step and the progress
// line moves: 0, or -1 with errno set. Kernels before 5.14 know no such
// advice (EINVAL).
//
// The disk is kept busy by the kernel's own read-ahead, which the faults
// of each step drive in sequence: the file is marked as read in sequence,
// which doubles its read-ahead window (POSIX_FADV_SEQUENTIAL), and read in
// folios as large as the file system keeps, mapped by huge entries where
// they are 2 MiB. Not asked for by POSIX_FADV_WILLNEED: the kernel reads at
// most one read-ahead window a call that way, into single pages. On ext4 on
// a virtio disk (read-ahead 8 MiB), with the next 8 MiB asked for so, 2 GiB
// took 0.9 to 1.1 s to read in and 0.23 to 0.36 s more to unmap at exit,
// against 0.33 to 0.57 s and next to nothing; on ext4 on a loop device
// with the usual 128 KiB read-ahead, 1.8 to 2.5 s against 1.0 to 1.8 s.
int populate(int fd, unsigned char *p, std::size_t n)
{
	(void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	for (std::size_t at = 0; at < n; at += populate_step) {
		const std::size_t len = n - at < populate_step ? n - at : populate_step;
		int r;
		do
			r = madvise(p + at, len, MADV_POPULATE_READ);
		while (r != 0 && errno == EINTR);
		if (r != 0)
			return r;
		progress::add(len);
	}
	return 0;
}

} // namespace

result impl::map_file(std::FILE *f, std::size_t n, view &v)
{
	const int fd = fileno(f);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return result::no_room;
	void *p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
	if (p == MAP_FAILED)
		return result::no_room;
	const int r = populate(fd, static_cast<unsigned char *>(p), n);
	if (r == 0) {
		v = view(p, n);
		return result::held;
	}
	const bool read_error = errno == EFAULT;
	munmap(p, n);
	return read_error ? result::read_failed : result::no_room;
}

// Copying on Linux: splice moves blocks from the input files into a pipe
// and on to the output, the kernel moving page references in and copying
// once out, as cp does. Where a file takes no splice (a device such as
// /dev/full), the bytes go through a small buffer instead.

namespace {

struct mover {
	int out = -1;
	int pipe_r = -1, pipe_w = -1;
	std::size_t held = 0, cap = 0; // bytes in the pipe, and its size
	bool splice_in = true, splice_out = true;
	unsigned char buf[block_size];

	// One step of moving what the pipe holds to out: a count, or -1.
	ssize_t drain_some()
	{
		if (splice_out)
			return splice(pipe_r, nullptr, out, nullptr, held, SPLICE_F_MOVE);
		const ssize_t r = read(pipe_r, buf, held < sizeof buf ? held : sizeof buf);
		if (r > 0 && !posix::write_all(out, buf, static_cast<std::size_t>(r)))
			return -1;
		return r;
	}

	// Moves what the pipe holds to out.
	bool drain()
	{
		while (held > 0) {
			const ssize_t r = drain_some();
			if (r < 0 && errno == EINVAL && splice_out) {
				splice_out = false;
				continue;
			}
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				return false;
			held -= static_cast<std::size_t>(r);
		}
		return true;
	}

	// One step of moving n bytes at pos of in into the pipe: a count, 0
	// at the end, or -1 with errno set (EAGAIN: no room without waiting;
	// EINVAL: the input takes no splice).
	ssize_t splice_some(int in, loff_t &pos, std::size_t n)
	{
		// A pipe whose pages are short of full may run out of room
		// before it holds cap bytes: then, and only while it holds any,
		// a splice must not wait for room.
		const unsigned nowait = held > 0 ? SPLICE_F_NONBLOCK : 0;
		const ssize_t r = splice(in, &pos, pipe_w, nullptr, n, SPLICE_F_MOVE | nowait);
		if (r > 0)
			held += static_cast<std::size_t>(r);
		return r;
	}

	// One step of the same by pread through buf, for inputs that take no
	// splice; -2 where the output failed.
	ssize_t pread_some(int in, loff_t &pos, std::size_t n)
	{
		if (!drain())
			return -2;
		const ssize_t r = pread(in, buf, n, static_cast<off_t>(pos));
		if (r > 0 && !posix::write_all(out, buf, static_cast<std::size_t>(r)))
			return -2;
		if (r > 0)
			pos += r;
		return r;
	}

	// What a step that moved nothing means: go on (done), or how it
	// failed: the input, or the output.
	outcome after(ssize_t r)
	{
		if (r == -2)
			return outcome::first_output;
		if (r == 0)
			return outcome::first_input; // the file ended early
		if (errno == EINTR)
			return outcome::done;
		if (errno == EAGAIN && held > 0)
			return drain() ? outcome::done : outcome::first_output;
		if (errno == EINVAL && splice_in) {
			splice_in = false;
			return outcome::done;
		}
		return outcome::first_input;
	}

	// Moves the block at offset off of from to out, by way of the pipe.
	outcome move(std::FILE *from, std::uint64_t off)
	{
		const int in = fileno(from);
		std::size_t n = block_size;
		if (held + n > cap && !drain())
			return outcome::first_output;
		auto pos = static_cast<loff_t>(off);
		while (n > 0) {
			const ssize_t r =
				splice_in ? splice_some(in, pos, n) : pread_some(in, pos, n);
			if (r > 0) {
				n -= static_cast<std::size_t>(r);
				continue;
			}
			const outcome s = after(r);
			if (s != outcome::done)
				return s;
		}
		return outcome::done;
	}
};

} // namespace

outcome impl::copy_gather(std::FILE *f, const gather &g)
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
	outcome result = outcome::done;
	for (std::uint64_t i = 0; i < g.blocks && result == outcome::done; i++) {
		result = m.move(g.file(i), g.at(i));
		if (result == outcome::done)
			progress::add(block_size);
		if (result == outcome::first_input && g.from(i) == 1)
			result = outcome::second_input;
	}
	// What was read reaches the output even when a later read failed.
	if (result != outcome::first_output && !m.drain())
		result = outcome::first_output;
	if (result == outcome::first_output)
		result = posix::output_failure();
	if (m.pipe_r >= 0) {
		close(m.pipe_r);
		close(m.pipe_w);
	}
	return result;
}

// A stream too long to hold moves to an unnamed temporary file on Linux:
// by splice from a pipe, else through a small buffer.

namespace {

// A file that no one else can see, in the temporary folder: with
// O_TMPFILE it never has a name, so nothing is left after any ending, a
// kill included; where the file system has no such files, its name is
// taken away at once, unless it is one that would keep the file under
// another name.
int unnamed_file()
{
	const char *dir = posix::temporary_folder();
	int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		std::string name = std::string(dir) + "/.dcs-spill-XXXXXX";
		fd = mkostemp(&name[0], O_CLOEXEC);
		if (fd >= 0)
			unlink(name.c_str());
		if (fd >= 0 && posix::keeps_names(fd)) {
			close(fd);
			return -1;
		}
	}
	if (fd >= 0 && !posix::private_file(fd)) {
		close(fd);
		return -1;
	}
	return fd;
}

// A file that takes no more, as against a stream that failed.
bool full(int err)
{
	return err == ENOSPC || err == EFBIG || err == EDQUOT;
}

// How much a temporary file may still take. One in memory (tmpfs) counts
// against the room that the system and the control groups leave, so it
// stops before their limits, which would kill the process; the room is
// read again each time a quarter of it has been used.
struct meter {
	bool counted = false;
	std::uint64_t left = 0;

	explicit meter(int fd)
	{
		struct statfs sf;
		if (fstatfs(fd, &sf) != 0)
			return;
		// f_type is a signed word on 32-bit systems, the magic numbers
		// 32-bit unsigned.
		const auto type = static_cast<std::uint32_t>(sf.f_type);
		counted = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
	}

	// The most the next step may move of n, 0 where there is no room.
	std::uint64_t allow(std::uint64_t n)
	{
		if (!counted)
			return n;
		if (left == 0) {
			const std::uint64_t quarter = room_now() / 4;
			left = quarter < (std::uint64_t{1} << 16) ? 0 : quarter;
		}
		return n < left ? n : left;
	}

	void took(std::uint64_t n)
	{
		if (counted)
			left -= n;
	}
};

// Moves up to n bytes of the stream, a pipe, to the end of the file out:
// a count, 0 at the end, or -1 with errno set.
ssize_t splice_some(int out, std::FILE *stream, std::uint64_t n)
{
	const std::size_t most = std::size_t{1} << 30;
	return splice(fileno(stream), nullptr, out, nullptr,
		      n < most ? static_cast<std::size_t>(n) : most, SPLICE_F_MOVE);
}

// Moves up to n bytes of the stream f to the end of the file out.
result move_stream(int out, std::FILE *f, std::uint64_t n, meter &m)
{
	bool by_splice = true;
	while (n > 0) {
		const std::uint64_t step = m.allow(n);
		if (step == 0)
			return result::spill_full;
		const ssize_t r =
			by_splice ? splice_some(out, f, step) : posix::copy_some(out, f, step);
		if (r == 0)
			break;
		if (r > 0) {
			n -= static_cast<std::uint64_t>(r);
			m.took(static_cast<std::uint64_t>(r));
			progress::add(static_cast<std::uint64_t>(r));
			continue;
		}
		if (r == -2)
			return result::spill_full;
		if (errno == EINTR)
			continue;
		if (errno == EINVAL && by_splice) {
			by_splice = false;
			continue;
		}
		return by_splice && full(errno) ? result::spill_full : result::read_failed;
	}
	return result::held;
}

} // namespace

result impl::spill(buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len)
{
	const int fd = unnamed_file();
	if (fd < 0)
		return result::no_spill_file;
	meter m(fd);
	// The buffer is given back once it is in the file: for a moment it is
	// there twice.
	const bool fits = !m.counted || std::min<std::uint64_t>(b.size, most) <= room_now();
	return posix::fill_spill(fd, b, f, most, len, fits,
				 [&m](int out, std::FILE *in, std::uint64_t n) {
					 return move_stream(out, in, n, m);
				 });
}

// Inputs noted and kept as they were read, on Linux, without holding up
// any writer. An input's size, times and link count are noted by statx,
// which can ask a FUSE file system afresh instead of taking what the
// kernel cached of it. At the read step a read lease, taken and given
// back at once, tells that no process has the file open for writing (one
// is refused while any has, a writable mapping included): any write after
// that comes through an open made later, and shows in the size or the
// times, on the file systems that keep them for every write made through
// any path.

namespace {

// Local file systems, whose files change only through this kernel, which
// updates their size and times on every write, truncate and mapped write,
// in steps finer than a write takes. Not ramfs, whose times are coarser
// than that; not FUSE, overlay, NFS, SMB, 9p, virtiofs and the like: their
// files change elsewhere too (a mirror's source folder, a lower layer,
// another host), unseen by a lease here.
bool shows_every_write(int fd)
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return false;
	// f_type is a signed word on 32-bit systems, the magic numbers
	// 32-bit unsigned.
	switch (static_cast<std::uint32_t>(sf.f_type)) {
	case EXT4_SUPER_MAGIC: // ext2 and ext3 too
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case TMPFS_MAGIC:
		return true;
	default:
		return false;
	}
}

} // namespace

// The state of the file fd into s; false where it is no regular file, or
// cannot be asked. A kernel or sandbox without statx is asked by fstat,
// which takes what the kernel has cached.
bool posix::state_of(int fd, stamp &s)
{
	struct statx sx;
	if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) == 0) {
		s.size = static_cast<std::int64_t>(sx.stx_size);
		s.modified_s = sx.stx_mtime.tv_sec;
		s.modified_ns = static_cast<long>(sx.stx_mtime.tv_nsec);
		s.changed_s = sx.stx_ctime.tv_sec;
		s.changed_ns = static_cast<long>(sx.stx_ctime.tv_nsec);
		s.links = sx.stx_nlink;
		return S_ISREG(sx.stx_mode);
	}
	struct stat st;
	if ((errno != ENOSYS && errno != EPERM) || fstat(fd, &st) != 0)
		return false;
	s.size = st.st_size;
	s.modified_s = st.st_mtim.tv_sec;
	s.modified_ns = st.st_mtim.tv_nsec;
	s.changed_s = st.st_ctim.tv_sec;
	s.changed_ns = st.st_ctim.tv_nsec;
	s.links = static_cast<std::uint64_t>(st.st_nlink);
	return S_ISREG(st.st_mode);
}

bool impl::kept_as_read(std::FILE *, stamp &s)
{
	if (!shows_every_write(s.fd))
		return false;
	// A writer that opens the file while the lease is held is made to
	// wait for it, and SIGIO, whose default ends the process, tells the
	// holder to give it back: it is given back at once anyway.
	std::signal(SIGIO, SIG_IGN);
	const bool alone = fcntl(s.fd, F_SETLEASE, F_RDLCK) == 0;
	if (alone)
		fcntl(s.fd, F_SETLEASE, F_UNLCK);
	return alone;
}

} // namespace sysio
