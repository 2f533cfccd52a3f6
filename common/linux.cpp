// The Linux engine's own calls beside posix.cpp: memory from the system's accounts, mremap,
// O_TMPFILE, statx and a lease, and files mapped and read in whole.
#include "layout.h"
#include "platform.h"
#include "posix_io.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// The budget from physical and available memory, RLIMIT_AS, control groups and free addresses.
namespace sysio {

namespace {

// A file of the system's, or "" where there is none.
std::string text_of(const std::string &path)
{
	std::string text;
	char chunk[8192];
	ssize_t n;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0)
		text.append(chunk, static_cast<std::size_t>(n));
	if (fd >= 0)
		close(fd);
	return text;
}

// The number after the word key in the file at path (key empty: its first), false if none ("max").
bool number_in(const std::string &path, std::uint64_t &n, const char *key = "")
{
	std::istringstream in(text_of(path));
	for (std::string word; word != key;)
		if (!(in >> word))
			return false;
	return static_cast<bool>(in >> n);
}

// The least room the group at base + path and those above it leave, by cgroup v2's files or v1's.
// Their inactive page cache is room (dropped or written back before a kill: a file read once, a
// spill on disk); the rest is use.
std::uint64_t group_room(const std::string &base, const std::string &path, bool v2)
{
	std::uint64_t room = ~std::uint64_t{0};
	for (std::string dir = base + path;; dir.resize(dir.rfind('/'))) {
		std::uint64_t max = 0, used = 0, cache = 0;
		if (number_in(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), max)) {
			number_in(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), used);
			number_in(dir + "/memory.stat", cache,
				  v2 ? "inactive_file" : "total_inactive_file");
			room = std::min(room, left_below(max, used > cache ? used - cache : 0));
		}
		if (dir.rfind('/') < base.size())
			return room;
	}
}

// The control groups' room, unified ("0::/path") or by the older controller ("n:memory:/path").
std::uint64_t cgroup_room()
{
	std::uint64_t room = ~std::uint64_t{0};
	std::istringstream groups(text_of("/proc/self/cgroup"));
	for (std::string line; std::getline(groups, line);) {
		const std::size_t v1 = line.find(":memory:");
		if (line.compare(0, 3, "0::") == 0)
			room = std::min(room, group_room("/sys/fs/cgroup", line.substr(3), true));
		else if (v1 != std::string::npos)
			room = std::min(room, group_room("/sys/fs/cgroup/memory",
							 line.substr(v1 + 8), false));
	}
	return room;
}

// The largest gap between mappings, what one more can have (above the stack is next to nothing).
std::uint64_t largest_gap()
{
	const std::string text = text_of("/proc/self/maps");
	if (text.empty())
		return ~std::uint64_t{0};
	std::istringstream maps(text);
	std::uint64_t gap = 0, last_end = 0;
	maps >> std::hex;
	for (std::uint64_t lo = 0, hi = 0; maps >> lo && maps.ignore() >> hi;
	     maps.ignore(std::numeric_limits<std::streamsize>::max(), '\n')) {
		gap = std::max(gap, lo > last_end ? lo - last_end : 0);
		last_end = std::max(last_end, hi);
	}
	return gap;
}

} // namespace

// The room: what meminfo and the control groups leave. The most: half the physical memory, or
// less: the room now, RLIMIT_AS, a 32-bit process's largest gap.
sys::memory sys::memory_now(bool with_most)
{
	memory m;
	std::uint64_t total = 0, avail = 0;
	if (number_in("/proc/meminfo", total, "MemTotal:") &&
	    number_in("/proc/meminfo", avail, "MemAvailable:") && total >= avail)
		m.room = left_below(total * 1024, (total - avail) * 1024);
	m.room = std::min(m.room, cgroup_room());
	if (!with_most)
		return m;
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	const long pages = sysconf(_SC_PHYS_PAGES);
	if (pages > 0)
		m.most = static_cast<std::uint64_t>(pages) * page / 2;
	m.most = std::min(m.most, m.room);
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		std::uint64_t used = 0; // address space taken now, in pages
		number_in("/proc/self/statm", used);
		const std::uint64_t taken = used * page + slack;
		m.most = std::min<std::uint64_t>(m.most,
						 rl.rlim_cur > taken ? rl.rlim_cur - taken : 0);
	}
	// A 32-bit process holds its inputs in 4 GiB of addresses or less, each in one piece.
	if (sizeof(void *) < 8) {
		const std::uint64_t gap = largest_gap();
		m.most = std::min(m.most, gap > slack ? gap - slack : 0);
	}
	return m;
}

// Buffers: anonymous mappings aligned for huge pages, grown by moving page tables, not bytes.
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Aligned for huge pages where THP is "always"; not MADV_HUGEPAGE, whose faults wait on compaction
// (default defrag): with the page cache full, 1 GiB read in 1.2 to 3.1 s against 1.0 to 1.4 s.
void *map(std::size_t n)
{
	// Past a huge page, over-asked by one so that the start can be aligned to one.
	const std::size_t over = n < huge_page ? 0 : huge_page;
	if (n > std::numeric_limits<std::size_t>::max() - over)
		return nullptr;
	void *p =
		mmap(nullptr, n + over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	if (over == 0)
		return p;
	auto *base = static_cast<unsigned char *>(p);
	const std::size_t skip =
		(huge_page - reinterpret_cast<std::uintptr_t>(base) % huge_page) % huge_page;
	if (skip > 0)
		munmap(base, skip);
	munmap(base + skip + n, huge_page - skip);
	return base + skip;
}

} // namespace

void *sys::take_memory(void *old, std::size_t oldn, std::size_t &n)
{
	if (n == 0) {
		if (old != nullptr)
			munmap(old, oldn);
		return nullptr;
	}
	n = posix::whole_pages(n);
	if (old == nullptr)
		return map(n);
	void *p = mremap(old, oldn, n, MREMAP_MAYMOVE);
	return p == MAP_FAILED ? nullptr : p;
}

// Pages a stream is read into, faulted in ahead by one call a run (taken apart, the places
// alternate between two), a MiB at most, as a pipe holds: they are still in the cache as the read
// fills them. 1 GiB from a pipe into a buffer: 0.80 to 0.90 s against 1.07 to 1.19 s faulted page
// by page.
void posix::fault_in(const sys::place *v, int k)
{
	const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
	for (int i = 0; i < k && i < 2; i++) {
		const sys::place &last = v[(k - 1 - i) / 2 * 2 + i];
		unsigned char *from = v[i].at - reinterpret_cast<std::uintptr_t>(v[i].at) % page;
		if (last.at + last.len > from)
			madvise(from,
				std::min(static_cast<std::size_t>(last.at + last.len - from),
					 std::size_t{1} << 20),
				MADV_POPULATE_WRITE);
	}
}

std::FILE *sys::open_file(const char *path, bool output)
{
	if (path != nullptr)
		return posix::open_named(path, output);
	// O_TMPFILE leaves no name after any ending, a kill included; else the name goes at once.
	const char *dir = posix::temporary_folder();
	int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
		fd = posix::named_temporary(dir);
	return posix::as_temporary(fd);
}

// A held input: mapped read-only, read in by the kernel a step at a time so that a read error
// (EFAULT) shows at the read step and the progress moves; EINVAL before Linux 5.14. The faults
// drive read-ahead in order (doubled by POSIX_FADV_SEQUENTIAL), in folios mapped whole. Not
// POSIX_FADV_WILLNEED, one window a call in single pages: on ext4 on virtio (8 MiB read-ahead)
// 2 GiB read in 0.9 to 1.1 s, then 0.23 to 0.36 s to unmap, against 0.33 to 0.57 s and next to
// nothing; on a loop device (128 KiB read-ahead), 1.8 to 2.5 s against 1.0 to 1.8 s.
sys::went sys::map_range(std::FILE *f, std::uint64_t offset, std::size_t size, bool read_in,
			 window &w)
{
	const int fd = fileno(f);
	if (!read_in)
		return posix::map_window(fd, offset, size, w);
	void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
	if (p == MAP_FAILED)
		return went::failed;
	(void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	constexpr std::size_t step = std::size_t{8} << 20;
	for (std::size_t at = 0; at < size; at += step) {
		const std::size_t len = std::min(size - at, step);
		int r;
		do
			r = madvise(static_cast<unsigned char *>(p) + at, len, MADV_POPULATE_READ);
		while (r != 0 && errno == EINTR);
		if (r != 0) {
			const bool read_error = errno == EFAULT;
			munmap(p, size);
			return read_error ? went::bad_input : went::failed;
		}
		progress::add(len);
	}
	w.base = p;
	w.len = posix::whole_pages(size);
	w.bytes = view(p, size);
	return went::ok;
}

namespace {

// Files changed only by this kernel, size and times set finer than a write takes; not ramfs
// (coarser times), FUSE, overlay, NFS, SMB, 9p or virtiofs (changed elsewhere, unseen by a lease).
bool shows_every_write(int fd)
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return false;
	// f_type is a signed word on 32-bit systems, the magic numbers 32-bit unsigned; ext4's is
	// also ext2's and ext3's.
	const auto type = static_cast<std::uint32_t>(sf.f_type);
	return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
	       type == TMPFS_MAGIC;
}

} // namespace

// By statx, which asks FUSE afresh, not the kernel's cache (fstat without it). With keep, a read
// lease taken and given back shows no writer (a writable mapping included): a later write must
// open the file later, and shows in the size or times where the file system shows every write.
bool sys::snapshot(std::FILE *f, const char *path, stamp &s, bool keep)
{
	const int fd = f != nullptr ? fileno(f) : s.fd;
	// statx's fields or fstat's, in the stamp; whether the file is a regular one.
	const auto note = [&s](auto size, const auto &mtime, const auto &ctime, auto links,
			       auto mode) {
		s.size = static_cast<std::int64_t>(size);
		s.modified_s = mtime.tv_sec;
		s.modified_ns = static_cast<long>(mtime.tv_nsec);
		s.changed_s = ctime.tv_sec;
		s.changed_ns = static_cast<long>(ctime.tv_nsec);
		s.links = static_cast<std::uint64_t>(links);
		return S_ISREG(mode);
	};
	struct statx sx;
	struct stat st;
	bool regular = false;
	if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) == 0)
		regular = note(sx.stx_size, sx.stx_mtime, sx.stx_ctime, sx.stx_nlink, sx.stx_mode);
	else if ((errno == ENOSYS || errno == EPERM) && fstat(fd, &st) == 0)
		regular = note(st.st_size, st.st_mtim, st.st_ctim, st.st_nlink, st.st_mode);
	s.in_memory = posix::in_memory(fd);
	// Noted again on a descriptor of its own, once f is closed.
	if (regular && f != nullptr && path != nullptr)
		s.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	if (!regular || (f != nullptr && path != nullptr && s.fd < 0))
		return false;
	if (!keep || !shows_every_write(fd))
		return true;
	// SIGIO, whose default ends the process, asks for the lease back: it is given back at once.
	std::signal(SIGIO, SIG_IGN);
	s.watched = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
	if (s.watched)
		fcntl(fd, F_SETLEASE, F_UNLCK);
	return true;
}

} // namespace sysio
