// Copying on POSIX: writev gathers blocks from memory, splice moves
// blocks from one file to another through a pipe, and a stream too long
// to hold moves to an unnamed temporary file.
#include "layout.h"
#include "sysio_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace sysio {

namespace {

// Writes the k pieces at v to fd; writev may stop part way, so this
// carries on from where it stopped. Returns k, or the index of the piece
// it stopped in, with errno set (EFAULT: a mapped input could not be
// read there; 0: a call took nothing).
int writev_all(int fd, struct iovec *v, int k)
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

bool write_all(int fd, const unsigned char *p, std::size_t n)
{
	struct iovec v = {const_cast<unsigned char *>(p), n};
	return writev_all(fd, &v, 1) == 1;
}

// A file that no one else can see, in TMPDIR or /tmp: with O_TMPFILE it
// never has a name, so nothing is left after any ending, a kill included;
// where the file system has no such files, its name is taken away at once.
int unnamed_file()
{
	const char *dir = std::getenv("TMPDIR");
	if (dir == nullptr || *dir == '\0')
		dir = "/tmp";
	const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
		return fd;
	std::string name = std::string(dir) + "/.dcs-spill-XXXXXX";
	const int named = mkostemp(&name[0], O_CLOEXEC);
	if (named >= 0)
		unlink(name.c_str());
	return named;
}

// Moves up to n bytes of the stream f to the end of file out: by splice
// where f is a pipe, else through a small buffer.
got move_stream(int out, std::FILE *f, std::uint64_t n)
{
	const int in = fileno(f);
	static unsigned char buf[1 << 16];
	bool by_splice = true;
	while (n > 0) {
		const std::size_t want = n < (std::uint64_t{1} << 30) ? static_cast<std::size_t>(n)
								      : std::size_t{1} << 30;
		ssize_t r;
		if (by_splice) {
			r = splice(in, nullptr, out, nullptr, want, SPLICE_F_MOVE);
			if (r < 0 && errno == EINVAL) {
				by_splice = false;
				continue;
			}
			if (r < 0 && errno != EINTR)
				return got::no_memory; // the file is full, or at a size limit
		} else {
			r = read(in, buf, want < sizeof buf ? want : sizeof buf);
			if (r < 0 && errno != EINTR)
				return got::short_read;
			if (r > 0 && !write_all(out, buf, static_cast<std::size_t>(r)))
				return got::no_memory;
		}
		if (r == 0)
			break;
		if (r > 0)
			n -= static_cast<std::uint64_t>(r);
	}
	return got::all;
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

got spill(buffer &b, std::FILE *&f, std::uint64_t most, std::int64_t &len)
{
	const int fd = unnamed_file();
	if (fd < 0)
		return got::no_memory;
	std::uint64_t n = b.size < most ? b.size : most;
	bool put_all = write_all(fd, b.data, static_cast<std::size_t>(n));
	if (put_all && b.over >= 0 && n < most) {
		const auto over = static_cast<unsigned char>(b.over);
		put_all = write_all(fd, &over, 1);
		n++;
	}
	if (b.data != nullptr)
		munmap(b.data, b.cap);
	b = buffer{b.limit};
	const got g = put_all ? move_stream(fd, f, most - n) : got::no_memory;
	const off_t end = g == got::all ? lseek(fd, 0, SEEK_CUR) : -1;
	std::FILE *file = end >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
	if (file == nullptr) {
		close(fd);
		return g == got::all ? got::no_memory : g;
	}
	std::fclose(f);
	f = file;
	len = end;
	return got::all;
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

put impl::write_gather(std::FILE *f, const gather &g)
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
		const std::uint64_t first = i;
		int k = 0;
		for (; k < batch && i < segs; k++, i++) {
			const unsigned char *p;
			std::size_t n;
			g.segment(i, p, n);
			iov[k].iov_base = const_cast<unsigned char *>(p);
			iov[k].iov_len = n;
		}
		const int done = writev_all(fd, iov, k);
		if (done == k)
			continue;
		// The kernel could not read a block of a mapped input: the file
		// was cut short under the run, or its disk failed.
		const std::uint64_t at = first + static_cast<std::uint64_t>(done);
		if (errno == EFAULT && at < g.blocks)
			return g.from(at) == 0 ? put::read_failed : put::right_read_failed;
		return put::write_failed;
	}
	return put::done;
}

} // namespace sysio
