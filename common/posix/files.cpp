// POSIX files: opening, measuring, reading, and files told apart by
// device and inode, disks by device number.
#include "platform.h"
#include "sysio.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Recordings pass 2 GiB: a 32-bit build takes large-file offsets.
static_assert(sizeof(off_t) >= 8, "off_t must have 64 bits: build with _FILE_OFFSET_BITS=64");

namespace sysio {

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
	if (n < 0 && errno == ESPIPE)
		return unmeasured;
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

} // namespace sysio
