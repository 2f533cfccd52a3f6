// Copying on Linux: splice moves blocks from the input files into a pipe
// and on to the output, the kernel moving page references in and copying
// once out, as cp does. Where a file takes no splice (a device such as
// /dev/full), the bytes go through a small buffer instead.
#include "io.h"
#include "layout.h"
#include "platform.h"
#include "progress.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace sysio {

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

	// What a step that moved nothing means: go on, or how it failed.
	enum class step { again, input_failed, output_failed };
	step after(ssize_t r)
	{
		if (r == -2)
			return step::output_failed;
		if (r == 0)
			return step::input_failed; // the file ended early
		if (errno == EINTR)
			return step::again;
		if (errno == EAGAIN && held > 0)
			return drain() ? step::again : step::output_failed;
		if (errno == EINVAL && splice_in) {
			splice_in = false;
			return step::again;
		}
		return step::input_failed;
	}

	// Moves the block at offset off of from to out, by way of the pipe.
	wrote move(std::FILE *from, std::uint64_t off)
	{
		const int in = fileno(from);
		std::size_t n = block_size;
		if (held + n > cap && !drain())
			return wrote::output_failed;
		auto pos = static_cast<loff_t>(off);
		while (n > 0) {
			const ssize_t r =
				splice_in ? splice_some(in, pos, n) : pread_some(in, pos, n);
			if (r > 0) {
				n -= static_cast<std::size_t>(r);
				continue;
			}
			const step s = after(r);
			if (s == step::output_failed)
				return wrote::output_failed;
			if (s == step::input_failed)
				return wrote::first_failed;
		}
		return wrote::done;
	}
};

} // namespace

wrote impl::copy_gather(std::FILE *f, const gather &g)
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
	wrote result = wrote::done;
	for (std::uint64_t i = 0; i < g.blocks && result == wrote::done; i++) {
		result = m.move(g.file(i), g.at(i));
		if (result == wrote::done)
			progress::add(block_size);
		if (result == wrote::first_failed && g.from(i) == 1)
			result = wrote::second_failed;
	}
	// What was read reaches the output even when a later read failed.
	if (result != wrote::output_failed && !m.drain())
		result = wrote::output_failed;
	if (m.pipe_r >= 0) {
		close(m.pipe_r);
		close(m.pipe_w);
	}
	return result;
}

} // namespace sysio
