// The calls every POSIX system makes alike, shared by the Linux and the macOS and BSD engines.
#include "platform.h"
#include "posix_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

namespace sysio {

// Recordings pass 2 GiB: a 32-bit build takes large-file offsets.
static_assert(sizeof(off_t) >= 8, "off_t must have 64 bits: build with _FILE_OFFSET_BITS=64");

namespace {

// The most pieces one readv or writev takes.
#ifdef IOV_MAX
constexpr int batch = IOV_MAX;
#else
constexpr int batch = 16; // the least POSIX allows
#endif

const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// File systems in memory, and those that keep unlinked open files under a name (FUSE .fuse_hidden,
// NFS .nfs, SMB): Linux tells them by magic number (f_type signed on 32-bit), others by name.
#ifdef __linux__
bool is_memory(const struct statfs &sf)
{
	const auto type = static_cast<std::uint32_t>(sf.f_type);
	return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

bool keeps_names(const struct statfs &sf)
{
	const auto type = static_cast<std::uint32_t>(sf.f_type);
	return type == 0x65735546 || type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC;
}
#else
bool is_memory(const struct statfs &sf)
{
	return std::strcmp(sf.f_fstypename, "tmpfs") == 0 ||
	       std::strcmp(sf.f_fstypename, "mfs") == 0;
}

bool keeps_names(const struct statfs &sf)
{
	for (const char *name : {"nfs", "smbfs", "fusefs", "macfuse", "osxfuse"})
		if (std::strncmp(sf.f_fstypename, name, std::strlen(name)) == 0)
			return true;
	return false;
}
#endif

// The progress line's erase, written when a signal ends the run.
const char *erase_text = nullptr;
const volatile std::sig_atomic_t *erase_len = nullptr;
sys::screen erase_kind;

bool set(const char *name)
{
	const char *v = std::getenv(name);
	return v != nullptr && *v != '\0';
}

// Text only where TERM is unset or dumb; reflowing in tmux (TMUX, TERM tmux or screen, not under
// GNU screen's STY) and VTE (VTE_VERSION, TERM xterm, no XTERM_VERSION of an xterm started in it).
void kind_of_terminal(sys::screen &s)
{
	const char *term = std::getenv("TERM");
	s.controls = set("TERM") && std::strcmp(term, "dumb") != 0;
	const auto named = [term](const char *prefix) {
		return std::strncmp(term, prefix, std::strlen(prefix)) == 0;
	};
	s.reflows = s.controls && !set("STY") &&
		    (set("TMUX") ? named("tmux") || named("screen")
				 : set("VTE_VERSION") && !set("XTERM_VERSION") && named("xterm"));
}

// The erase: CR, spaces, CR. With controls, the spaces count the sure columns, and erase in line
// takes the line's row and, where the terminal reflows, each row above that they fill; else, on a
// terminal narrowed since, it is cut one short of the width, lest it wrap.
extern "C" void erase_and_end(int sig)
{
	const std::sig_atomic_t n = *erase_len;
	struct winsize ws = {};
	const int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
	if (n > 2 && erase_kind.controls) {
		const std::sig_atomic_t up =
			erase_kind.reflows && columns > 0 ? (n - 3) / columns : 0;
		(void)!write(STDERR_FILENO, "\r\033[K", 4);
		for (std::sig_atomic_t i = 0; i < up; i++)
			(void)!write(STDERR_FILENO, "\033[A\033[K", 6);
	} else if (n > 2 && columns > 0 && n - 2 > columns - 1) {
		(void)!write(STDERR_FILENO, erase_text, static_cast<std::size_t>(columns));
		(void)!write(STDERR_FILENO, "\r", 1);
	} else if (n > 0) {
		(void)!write(STDERR_FILENO, erase_text, static_cast<std::size_t>(n));
	}
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

} // namespace

void sys::start(int, char **)
{
	// The root directory keeps 0 to 2 taken: no bytes in or out; /dev/stdin on it fails.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			open("/", O_RDONLY | O_DIRECTORY); // lowest free: this one
	std::signal(SIGPIPE, SIG_IGN);
	std::signal(SIGXFSZ, SIG_IGN);
}

std::FILE *posix::open_named(const char *path, bool output)
{
	std::FILE *f = std::fopen(path, output ? "wb" : "rb");
	struct stat st;
	if (f == nullptr || output || fstat(fileno(f), &st) != 0 || !S_ISDIR(st.st_mode))
		return f;
	std::fclose(f);
	errno = EISDIR;
	return nullptr;
}

std::int64_t sys::measure(std::FILE *f, const char *)
{
	// On the descriptor: stdio would read ahead into a buffer that the reads bypass.
	const int fd = fileno(f);
	struct stat st;
	// A regular file of size 0 may be one of /proc's, which holds bytes: only a read tells.
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
		unsigned char probe;
		return pread(fd, &probe, 1, 0) == 0 ? 0 : unmeasured;
	}
	const off_t n = lseek(fd, 0, SEEK_END);
	if (n >= 0 && lseek(fd, 0, SEEK_SET) == 0)
		return n;
	// Read as a stream from its start: a failed seek may have moved it, unless a pipe. A 1 MiB
	// pipe (the most asked by default) wakes writer and reader once a MiB, not every 64 KiB.
	if (n < 0 && errno == ESPIPE) {
#ifdef F_SETPIPE_SZ // Linux's: where refused, the pipe stays as it was
		(void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
		return unmeasured;
	}
	return lseek(fd, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
}

sys::found sys::look_up(const char *path, const char *other)
{
	found r;
	struct stat st, o;
	if (stat(path, &st) != 0)
		return r;
	r.regular = S_ISREG(st.st_mode);
	if (r.regular)
		r.size = st.st_size;
	// A block device is measured by seeking; a FIFO or terminal would wait, or be read from.
	const int fd = S_ISBLK(st.st_mode) ? open(path, O_RDONLY | O_CLOEXEC) : -1;
	if (fd >= 0) {
		r.size = lseek(fd, 0, SEEK_END);
		close(fd);
	}
	if ((other == nullptr ? fstat(STDOUT_FILENO, &o) : stat(other, &o)) != 0)
		return r;
	const bool node = st.st_dev == o.st_dev && st.st_ino == o.st_ino;
	if (other == nullptr) {
		// Standard output: the same regular file or pipe, or terminal under another node;
		// /dev/null and other devices take any bytes and are no file to spoil.
		if (S_ISCHR(o.st_mode))
			r.same = S_ISCHR(st.st_mode) && st.st_rdev == o.st_rdev &&
				 isatty(STDOUT_FILENO) == 1;
		else
			r.same = (S_ISREG(o.st_mode) || S_ISFIFO(o.st_mode)) && node;
		return r;
	}
	r.same_device = st.st_dev == o.st_dev;
	// A disk is one file under every node; character devices hold nothing a write could spoil.
	r.same = r.regular ? node
			   : S_ISBLK(st.st_mode) && S_ISBLK(o.st_mode) && st.st_rdev == o.st_rdev;
	return r;
}

void sys::give_back(void *p, std::size_t n)
{
	// A buffer's or window's pages go with their mapping, huge ones whole.
	const auto at = reinterpret_cast<std::uintptr_t>(p);
	const std::size_t skip = posix::whole_pages(at) - at;
	if (n >= skip + page)
		munmap(static_cast<unsigned char *>(p) + skip, (n - skip) / page * page);
}

long long sys::read_at(std::FILE *f, std::int64_t offset, const place *v, int k)
{
	struct iovec iov[batch];
	const int n = std::min(k, batch);
	for (int i = 0; i < n; i++)
		iov[i] = {v[i].at, v[i].len};
	// Linux moves at most about 2 GiB a call anyway.
	if (n == 1)
		iov[0].iov_len = std::min(iov[0].iov_len, std::size_t{1} << 30);
	if (offset < 0)
		posix::fault_in(v, n);
	ssize_t r;
	do
		r = offset >= 0 ? pread(fileno(f), iov[0].iov_base, iov[0].iov_len, offset)
				: readv(fileno(f), iov, n);
	while (r < 0 && errno == EINTR);
	return r;
}

sys::went sys::write_pieces(std::FILE *f, const piece *v, int k, int &done)
{
	struct iovec iov[batch];
	std::size_t skip = 0; // the bytes of v[done] written
	for (done = 0;;) {
		for (; done < k && skip >= v[done].len; done++)
			skip -= v[done].len;
		if (done == k)
			return went::ok;
		const int n = std::min(k - done, batch);
		for (int i = 0; i < n; i++)
			iov[i] = {const_cast<void *>(v[done + i].at), v[done + i].len};
		iov[0] = {static_cast<char *>(iov[0].iov_base) + skip, iov[0].iov_len - skip};
		// EFAULT: a mapped input's block unreadable, its file cut short or its disk failed.
		const ssize_t r = writev(fileno(f), iov, n);
		if (r > 0)
			skip += static_cast<std::size_t>(r);
		else if (r < 0 && errno == EFAULT)
			return went::bad_input;
		else if (r < 0 && (errno == ENOSPC || errno == EDQUOT))
			return went::no_room;
		else if (r == 0 || errno != EINTR)
			return went::failed;
	}
}

sys::screen sys::terminal_of(std::FILE *f)
{
	screen s;
	const int fd = fileno(f);
	// In the background a write might stop the process, or land in another program's screen.
	if (isatty(fd) != 1 || tcgetpgrp(fd) != getpgrp())
		return s;
	struct winsize ws = {};
	s.columns = ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 ? 80 : ws.ws_col;
	kind_of_terminal(s);
	return s;
}

void sys::erase_on_interrupt(const char *text, const volatile std::sig_atomic_t *n)
{
	erase_text = text;
	erase_len = n;
	kind_of_terminal(erase_kind);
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

const char *posix::temporary_folder()
{
	const char *dir = std::getenv("TMPDIR");
	if (dir != nullptr && *dir != '\0')
		return dir;
	// A stream spilled to memory costs what it was spilled to save.
	struct statfs tmp, var;
	if (statfs("/tmp", &tmp) == 0 && is_memory(tmp) && statfs("/var/tmp", &var) == 0 &&
	    !is_memory(var) && access("/var/tmp", W_OK | X_OK) == 0)
		return "/var/tmp";
	return "/tmp";
}

int posix::named_temporary(const char *dir)
{
	std::string name = std::string(dir) + "/.dcs-spill-XXXXXX";
	const int fd = mkstemp(&name[0]);
	if (fd < 0)
		return -1;
	unlink(name.c_str());
	struct statfs sf;
	if (fstatfs(fd, &sf) == 0 && !keeps_names(sf))
		return fd;
	close(fd);
	return -1;
}

std::FILE *posix::as_temporary(int fd)
{
	struct stat st;
	const bool alone = fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink == 0 &&
			   (st.st_mode & 077) == 0 && st.st_uid == geteuid();
	std::FILE *f = alone ? fdopen(fd, "w+b") : nullptr;
	if (f == nullptr && fd >= 0)
		close(fd);
	return f;
}

bool posix::in_memory(int fd)
{
	struct statfs sf;
	return fstatfs(fd, &sf) == 0 && is_memory(sf);
}

// Where first, then how much, as mmap takes them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
sys::went posix::map_window(int fd, std::uint64_t offset, std::size_t size, sys::window &w)
{
	// Mappings start on a page; blocks need not, where pages are larger.
	const std::size_t skip = static_cast<std::size_t>(offset % page);
	const std::size_t len = whole_pages(size + skip);
	void *p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset - skip));
	if (p == MAP_FAILED)
		return sys::went::failed;
	// Read ahead in order: measured faster on a cold disk than WILLNEED, whose calls wait.
	posix_madvise(p, len, POSIX_MADV_SEQUENTIAL);
	w = {view(static_cast<const unsigned char *>(p) + skip, size), p, len};
	return sys::went::ok;
}

std::size_t posix::whole_pages(std::size_t n)
{
	return n + (page - n % page) % page;
}

} // namespace sysio
