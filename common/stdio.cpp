// The engine in plain standard C++: files by name, the heap, fwrite; no budget, spill or mapping.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace sysio {

namespace {

bool seek(std::FILE *f, std::uint64_t pos)
{
	constexpr auto step = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
	int whence = SEEK_SET;
	for (; pos > step; pos -= step, whence = SEEK_CUR)
		if (std::fseek(f, static_cast<long>(step), whence) != 0)
			return false;
	return std::fseek(f, static_cast<long>(pos), whence) == 0;
}

// Where the last offset read ended: a read on from it needs no seek, which would empty the buffer.
std::FILE *last_file = nullptr;
std::uint64_t last_end = 0;

} // namespace

void sys::start(int, char **)
{
}

// A file no one else can see is beyond standard C++: streams past DCS_MEMORY are refused.
std::FILE *sys::open_file(const char *path, bool output)
{
	std::error_code ec;
	if (path == nullptr || (!output && fs::is_directory(path, ec))) {
		errno = EISDIR;
		return nullptr;
	}
	return std::fopen(path, output ? "wb" : "rb");
}

std::int64_t sys::measure(std::FILE *f, const char *path)
{
	std::error_code ec; // file_size fails but for a regular file
	const std::uintmax_t size = fs::file_size(path, ec);
	// By the file system, in 64 bits: with a 32-bit long, ftell at a large file's end fails.
	if (!ec && size > 0)
		return static_cast<std::int64_t>(std::min<std::uintmax_t>(size, INT64_MAX));
	// A file of size 0 may be one of the system's that holds bytes: only a read tells.
	if (!ec) {
		const int c = std::fgetc(f);
		if (c == EOF && !std::ferror(f)) {
			std::rewind(f);
			return 0;
		}
		std::ungetc(c, f); // one byte back is always possible; EOF puts none back
		return unmeasured;
	}
	if (std::fseek(f, 0, SEEK_END) != 0)
		return unmeasured; // it cannot move: a pipe
	const long n = std::ftell(f);
	if (n >= 0 && std::fseek(f, 0, SEEK_SET) == 0)
		return n;
	return std::fseek(f, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
}

// Only regular files compared, standard output only as /dev/stdout; no devices, pipes or terminals.
sys::found sys::look_up(const char *path, const char *other)
{
	found r;
	std::error_code ec; // file_size fails but for a regular file; equivalent, false on an error
	const std::uintmax_t n = fs::file_size(path, ec);
	r.regular = !ec;
	if (r.regular && n <= std::uintmax_t{INT64_MAX})
		r.size = static_cast<std::int64_t>(n);
	r.same = r.regular && fs::equivalent(path, other != nullptr ? other : "/dev/stdout", ec);
	return r;
}

sys::memory sys::memory_now(bool)
{
	return {};
}

void *sys::take_memory(void *old, std::size_t, std::size_t &n)
{
	if (n > 0)
		return std::realloc(old, n);
	std::free(old);
	return nullptr;
}

void sys::give_back(void *, std::size_t)
{
	// The heap takes back only whole blocks: at the end, then.
}

// Noted by name: size, modification time and links, no change time. Without a writer check or a
// temporary file, every file past the budget is read as the outputs are written.
bool sys::snapshot(std::FILE *f, const char *path, stamp &s, bool)
{
	path = f != nullptr ? path : s.path;
	if (path == nullptr)
		return false;
	std::error_code a, b, c; // file_size fails but for a regular file
	const std::uintmax_t size = fs::file_size(path, a);
	const fs::file_time_type t = fs::last_write_time(path, b);
	const std::uintmax_t links = fs::hard_link_count(path, c);
	if (a || b || c)
		return false;
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
	s.size = static_cast<std::int64_t>(size);
	s.modified_s = static_cast<std::int64_t>(ns.count() / 1000000000);
	s.modified_ns = static_cast<long>(ns.count() % 1000000000);
	s.links = static_cast<std::uint64_t>(links);
	s.watched = true;
	return true;
}

sys::went sys::map_range(std::FILE *, std::uint64_t, std::size_t, bool, window &)
{
	return went::failed; // standard C++ maps nothing
}

long long sys::read_at(std::FILE *f, std::int64_t offset, const place *v, int)
{
	const auto at = static_cast<std::uint64_t>(offset);
	if (offset >= 0 && (f != last_file || at != last_end) && !seek(f, at))
		return -1;
	const std::size_t r = std::fread(v[0].at, 1, v[0].len, f);
	last_file = offset >= 0 ? f : nullptr;
	last_end = at + r;
	return r == 0 && std::ferror(f) ? -1 : static_cast<long long>(r);
}

sys::went sys::write_pieces(std::FILE *f, const piece *v, int k, int &done)
{
	for (done = 0; done < k; done++)
		if (std::fwrite(v[done].at, 1, v[done].len, f) != v[done].len)
			return went::failed;
	// What still sits in the stream's buffer has not reached the file.
	return std::fflush(f) == 0 ? went::ok : went::failed;
}

// Standard C++ cannot tell a terminal: no progress line.
sys::screen sys::terminal_of(std::FILE *)
{
	return {};
}

void sys::erase_on_interrupt(const char *, const volatile std::sig_atomic_t *)
{
}

} // namespace sysio
