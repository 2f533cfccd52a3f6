// The calls that every POSIX system makes alike, for the Linux engine and
// the POSIX engine of macOS and the BSDs: starting safely, files, writing
// outputs as gathers, input windows, free space, the temporary file's
// checks, the file systems that keep names, and the progress line's
// terminal.

#include "platform.h"
#include "posix_io.h"
#include "progress.h"
#include "sysio.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
// What statfs tells of a file system's kind, each system its own way.
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

// Starting safely on POSIX: standard descriptors kept taken, and signals
// that would kill a writer turned into failed writes.
namespace sysio {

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

// POSIX files: opening, measuring, reading, and files told apart by
// device and inode, disks by device number. Recordings pass 2 GiB: a
// 32-bit build takes large-file offsets.
static_assert(sizeof(off_t) >= 8, "off_t must have 64 bits: build with _FILE_OFFSET_BITS=64");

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

std::int64_t impl::length(std::FILE *f, const char *)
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
	if (n >= 0 && lseek(fd, 0, SEEK_SET) == 0)
		return n;
	// Read as a stream, from its start: a seek that failed may have moved
	// it. One that cannot move (a pipe) has not.
	if (n < 0 && errno == ESPIPE) {
#ifdef F_SETPIPE_SZ // Linux's: where refused, the pipe stays as it was
		(void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
		return unmeasured;
	}
	return lseek(fd, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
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

bool names_stdout(const char *path)
{
	struct stat out, st;
	if (fstat(STDOUT_FILENO, &out) != 0 || stat(path, &st) != 0)
		return false;
	// A terminal under another node is the same device; /dev/null and
	// other devices take any bytes and are no file to spoil.
	if (S_ISCHR(out.st_mode))
		return S_ISCHR(st.st_mode) && st.st_rdev == out.st_rdev &&
		       isatty(STDOUT_FILENO) == 1;
	return (S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode)) && st.st_dev == out.st_dev &&
	       st.st_ino == out.st_ino;
}

bool same_device(const char *a, const char *b)
{
	struct stat sa, sb;
	return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::int64_t size_of(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return -1;
	if (S_ISREG(st.st_mode))
		return st.st_size;
	if (!S_ISBLK(st.st_mode))
		return -1; // a FIFO or a terminal would wait, or be read from
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const off_t n = lseek(fd, 0, SEEK_END);
	close(fd);
	return n;
}

namespace {

// The most pieces one readv or writev takes.
#ifdef IOV_MAX
constexpr int batch = IOV_MAX;
#else
constexpr int batch = 16; // the least POSIX allows
#endif

} // namespace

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

long long impl::read_into(std::FILE *f, const place *v, int k)
{
	struct iovec iov[batch];
	int n = 0;
	for (; n < k && n < batch; n++)
		iov[n] = {v[n].at, v[n].len};
	for (;;) {
		const ssize_t r = readv(fileno(f), iov, n);
		if (r >= 0 || errno != EINTR)
			return r;
	}
}

// Writing on POSIX: writev gathers an output's blocks from memory. A
// failed write's cause is errno, which the calls after it leave alone.

// At most 128 KiB a call (8 blocks), not IOV_MAX pieces (16 MiB): the
// kernel caches an output in folios as large as its writes allow (ext4:
// up to 2 MiB) and zeroes each as it allocates it. On a virtual machine
// (Linux 7.3, ext4 on a virtio disk), writing both channels of a 2 GiB
// stream from the page cache took 1.1 to 3.9 s of CPU in 16 MiB calls,
// 34 to 90 % of it in that zeroing (perf), and swung with the state of
// memory: 0.6 to 1.8 s in 1 MiB calls, 0.7 to 0.9 s in 128 KiB calls
// (8 to 10 % zeroing), as cp (64 KiB folios) took.
constexpr std::size_t call_bytes = std::size_t{128} << 10;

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

outcome impl::write_gather(std::FILE *f, const gather &g)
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
			if (k > 0 && bytes + p.len > call_bytes)
				break;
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
			return g.from(at) == 0 ? outcome::first_input : outcome::second_input;
		return posix::output_failure();
	}
	return outcome::done;
}

outcome posix::output_failure()
{
	return errno == ENOSPC || errno == EDQUOT ? outcome::no_room : outcome::first_output;
}

// Input files read in windows on POSIX: each mapped read-only for the
// kernel to read from, in order, as an output is written; and an output
// cut back.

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

void impl::give_back(void *p, std::size_t n)
{
	// A buffer is anonymous mappings: its pages go with their mapping,
	// huge ones whole, where advice would leave them to the kernel.
	auto *start = static_cast<unsigned char *>(p);
	const auto size = static_cast<std::size_t>(page());
	const std::size_t skip = (size - reinterpret_cast<std::uintptr_t>(start) % size) % size;
	const std::size_t len = n > skip ? (n - skip) / size * size : 0;
	if (len > 0)
		munmap(start + skip, len);
}

void impl::cut(std::FILE *f, std::uint64_t n)
{
	(void)!ftruncate(fileno(f), static_cast<off_t>(n));
}

// An output's free disk on POSIX, as statvfs counts it: the blocks an
// unprivileged write may still take.

std::uint64_t impl::free_space(std::FILE *f)
{
	struct stat kind;
	struct statvfs st;
	if (fstat(fileno(f), &kind) != 0 || !S_ISREG(kind.st_mode) || fstatvfs(fileno(f), &st) != 0)
		return 0;
	return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// What every POSIX temporary file for a stream needs: its privacy
// checked, and bytes moved into it through a buffer.

ssize_t posix::copy_some(int out, std::FILE *stream, std::uint64_t n)
{
	static unsigned char buf[1 << 16];
	const ssize_t r = read(fileno(stream), buf,
			       n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf);
	if (r > 0 && !write_all(out, buf, static_cast<std::size_t>(r)))
		return -2;
	return r;
}

namespace {

// What the folder at path is on: memory (tmpfs, ramfs; the BSDs' tmpfs and
// mfs), a disk or any other file system, or nothing that can be asked.
enum class store { none, memory, other };

store store_of(const char *path)
{
	struct statfs sf;
	if (statfs(path, &sf) != 0)
		return store::none;
#ifdef __linux__
	// f_type is a signed word on 32-bit systems, the magic numbers
	// 32-bit unsigned.
	const auto type = static_cast<std::uint32_t>(sf.f_type);
	return type == TMPFS_MAGIC || type == RAMFS_MAGIC ? store::memory : store::other;
#else
	for (const char *kind : {"tmpfs", "mfs"})
		if (std::strcmp(sf.f_fstypename, kind) == 0)
			return store::memory;
	return store::other;
#endif
}

} // namespace

const char *posix::temporary_folder()
{
	const char *dir = std::getenv("TMPDIR");
	if (dir != nullptr && *dir != '\0')
		return dir;
	// A stream spilled to memory costs what it was spilled to save.
	if (store_of("/tmp") == store::memory && store_of("/var/tmp") == store::other &&
	    access("/var/tmp", W_OK | X_OK) == 0)
		return "/var/tmp";
	return "/tmp";
}

bool posix::private_file(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_nlink == 0 && (st.st_mode & 077) == 0 &&
	       st.st_uid == geteuid();
}

// The progress line's terminal on POSIX: its width, whether this process
// is in its foreground, what it takes and does on a narrowing, and the
// line erased when a signal ends the run.
namespace {

const char *erase_text = nullptr;
const volatile std::sig_atomic_t *erase_len = nullptr;
impl::terminal kind = impl::terminal::text;

bool set(const char *name)
{
	const char *v = std::getenv(name);
	return v != nullptr && *v != '\0';
}

// The line's row erased to its end; where the terminal reflows, each row
// above it that the line's sure columns fill at this width too: the cursor
// goes up no further than the line's first row.
void erase_rows(std::sig_atomic_t sure, int columns)
{
	(void)!write(STDERR_FILENO, "\r\033[K", 4);
	if (kind != impl::terminal::reflows || columns <= 0 || sure <= 0)
		return;
	for (std::sig_atomic_t up = (sure - 1) / columns; up > 0; up--)
		(void)!write(STDERR_FILENO, "\033[A\033[K", 6);
}

// The erase text is a carriage return, spaces and a carriage return.
// Where the terminal takes controls, the spaces count the columns that the
// line surely takes, and its rows are erased instead. Elsewhere, on a
// terminal made narrower since it was made, it is cut to one column short
// of the width, as the line is drawn: the spaces past it would wrap.
extern "C" void erase_and_end(int sig)
{
	const std::sig_atomic_t n = *erase_len;
	struct winsize ws = {};
	const bool sized = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
	if (n > 2 && kind != impl::terminal::text) {
		erase_rows(n - 2, sized ? ws.ws_col : 0);
	} else if (n > 2 && sized && n - 2 > ws.ws_col - 1) {
		(void)!write(STDERR_FILENO, erase_text, ws.ws_col);
		(void)!write(STDERR_FILENO, "\r", 1);
	} else if (n > 0) {
		(void)!write(STDERR_FILENO, erase_text, static_cast<std::size_t>(n));
	}
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

} // namespace

int impl::terminal_columns(std::FILE *f)
{
	const int fd = fileno(f);
	if (isatty(fd) != 1 || tcgetpgrp(fd) != getpgrp())
		return 0;
	struct winsize ws = {};
	if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
		return 80;
	return ws.ws_col;
}

impl::terminal impl::terminal_kind()
{
	const char *term = std::getenv("TERM");
	if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
		return terminal::text;
	const auto named = [term](const char *prefix) {
		return std::strncmp(term, prefix, std::strlen(prefix)) == 0;
	};
	// tmux sets TMUX in its panes and calls their terminal tmux or screen;
	// GNU screen (STY), inside it or around it, may be the one drawing.
	if (set("TMUX") && !set("STY") && (named("tmux") || named("screen")))
		return terminal::reflows;
	// VTE sets VTE_VERSION and TERM=xterm-256color; an xterm started from
	// it keeps the first and sets XTERM_VERSION.
	if (set("VTE_VERSION") && !set("TMUX") && !set("STY") && !set("XTERM_VERSION") &&
	    named("xterm"))
		return terminal::reflows;
	return terminal::cuts;
}

void impl::erase_on_interrupt(const char *text, const volatile std::sig_atomic_t *n)
{
	erase_text = text;
	erase_len = n;
	kind = terminal_kind();
	struct sigaction sa = {};
	sa.sa_handler = erase_and_end;
	sigemptyset(&sa.sa_mask);
	const int signals[] = {SIGINT, SIGTERM};
	for (const int sig : signals) {
		struct sigaction old = {};
		// A signal ignored when the run began stays ignored.
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

// The file systems that keep unlinked open files under a name: FUSE
// renames such a file .fuse_hidden..., NFS .nfs..., SMB keeps it too.
// Linux tells them by magic number, macOS and the BSDs by type name.

bool posix::keeps_names(int fd)
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return true;
#ifdef __linux__
	constexpr long fuse_magic = 0x65735546;
	return sf.f_type == fuse_magic || sf.f_type == NFS_SUPER_MAGIC ||
	       sf.f_type == SMB_SUPER_MAGIC;
#else
	for (const char *kind : {"nfs", "smbfs", "fusefs", "macfuse", "osxfuse"})
		if (std::strncmp(sf.f_fstypename, kind, std::strlen(kind)) == 0)
			return true;
	return false;
#endif
}

// Inputs noted for the change rule, on a descriptor of their own that
// stays open to the last check, where the input's own file is closed.

bool impl::note(std::FILE *f, const char *, stamp &s)
{
	if (f == nullptr)
		return posix::state_of(s.fd, s);
	s = stamp{};
	const int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
	if (fd < 0)
		return false;
	if (!posix::state_of(fd, s)) {
		close(fd);
		s = stamp{};
		return false;
	}
	s.fd = fd;
	s.noted = true;
	return true;
}

// Buffers on POSIX are anonymous mappings, whole pages, each engine
// growing them its own way.

void impl::release(void *p, std::size_t n)
{
	if (p != nullptr)
		munmap(p, n);
}

std::size_t posix::whole_pages(std::size_t n)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	return n + (page - n % page) % page;
}

} // namespace sysio
