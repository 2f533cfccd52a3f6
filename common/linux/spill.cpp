// A stream too long to hold moves to an unnamed temporary file on Linux:
// by splice from a pipe, else through a small buffer.
#include "io.h"
#include "platform.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sysio {

namespace {

// A file that no one else can see, in TMPDIR or /tmp: with O_TMPFILE it
// never has a name, so nothing is left after any ending, a kill included;
// where the file system has no such files, its name is taken away at once,
// unless it is one that would keep the file under another name.
int unnamed_file()
{
	const char *dir = std::getenv("TMPDIR");
	if (dir == nullptr || *dir == '\0')
		dir = "/tmp";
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
			const std::uint64_t quarter = impl::room() / 4;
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
	const bool fits = !m.counted || std::min<std::uint64_t>(b.size, most) <= impl::room();
	return posix::fill_spill(fd, b, f, most, len, fits,
				 [&m](int out, std::FILE *in, std::uint64_t n) {
					 return move_stream(out, in, n, m);
				 });
}

} // namespace sysio
