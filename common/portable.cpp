// The portable build's own calls, beside stdio.cpp: files asked by name,
// no budget of the system's, no temporary file, inputs noted by
// std::filesystem, outputs written by fwrite.

#include "platform.h"
#include "progress.h"
#include "stdio_seek.h"
#include "sysio.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>

#include <system_error>

// Files in plain standard C++, for the portable build: the file system
// is asked by name, since a stream tells nothing of what it was opened on.
namespace fs = std::filesystem;

namespace sysio {

void start(int, char **)
{
}

std::FILE *open_input(const char *path)
{
	std::error_code ec;
	if (fs::is_directory(path, ec)) {
		errno = EISDIR;
		return nullptr;
	}
	return std::fopen(path, "rb");
}

std::FILE *open_output(const char *path)
{
	return std::fopen(path, "wb");
}

std::int64_t impl::length(std::FILE *f, const char *path)
{
	std::error_code ec;
	const bool regular = fs::is_regular_file(path, ec);
	const std::uintmax_t size = regular ? fs::file_size(path, ec) : 0;
	// A regular file that measures 0 is empty, or one of the system's
	// that holds bytes all the same: only a read tells.
	if (regular && !ec && size == 0) {
		const int c = std::fgetc(f);
		if (c == EOF && !std::ferror(f)) {
			std::rewind(f);
			return 0;
		}
		if (c != EOF)
			std::ungetc(c, f); // one byte back is always possible
		return unmeasured;
	}
	// Measured by the file system, in 64 bits: where a long has 32, a
	// seek to the end of a large file tells no position.
	if (regular && !ec)
		return size < std::uintmax_t{INT64_MAX} ? static_cast<std::int64_t>(size)
							: INT64_MAX;
	if (std::fseek(f, 0, SEEK_END) != 0)
		return unmeasured; // it cannot move: a pipe
	const long n = std::ftell(f);
	if (n >= 0 && std::fseek(f, 0, SEEK_SET) == 0)
		return n;
	// Read as a stream, from its start.
	return std::fseek(f, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
}

bool seek(std::FILE *f, std::uint64_t pos)
{
	// In steps that a long counts, from the start.
	constexpr auto step = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
	int whence = SEEK_SET;
	while (pos > step) {
		if (std::fseek(f, static_cast<long>(step), whence) != 0)
			return false;
		pos -= step;
		whence = SEEK_CUR;
	}
	return std::fseek(f, static_cast<long>(pos), whence) == 0;
}

std::int64_t size_of(const char *path)
{
	std::error_code ec;
	if (!fs::is_regular_file(path, ec))
		return -1;
	const std::uintmax_t n = fs::file_size(path, ec);
	return ec || n > std::uintmax_t{INT64_MAX} ? -1 : static_cast<std::int64_t>(n);
}

// Standard C++ tells no devices apart: an output of the input's size is
// taken for it wherever it is.
bool same_device(const char *, const char *)
{
	return false;
}

// Standard C++ cannot ask what standard output is: where the system
// names it /dev/stdout, a regular file under that name is. It compares
// no pipes, FIFOs or terminals.
bool names_stdout(const char *path)
{
	std::error_code ec;
	return fs::is_regular_file(path, ec) && fs::equivalent(path, "/dev/stdout", ec) && !ec;
}

bool same_file(const char *a, const char *b)
{
	std::error_code ec;
	return fs::is_regular_file(a, ec) && fs::equivalent(a, b, ec) && !ec;
}

// Standard C++ cannot tell a terminal: no progress line.
int impl::terminal_columns(std::FILE *)
{
	return 0;
}

impl::terminal impl::terminal_kind()
{
	return terminal::text;
}

void impl::erase_on_interrupt(const char *, const volatile std::sig_atomic_t *)
{
}

// What plain standard C++ cannot ask or make: how much memory there is,
// and a temporary file that no one else can see. Streams past DCS_MEMORY
// are refused.

impl::memory impl::memory_now()
{
	return {~std::uint64_t{0}, ~std::uint64_t{0}};
}

result impl::spill(buffer &, std::FILE *&, std::uint64_t, std::uint64_t &)
{
	return result::no_spill_file;
}

} // namespace sysio

// Inputs as standard C++ can hold them: in a buffer, never mapped, and
// noted by name, with what std::filesystem tells: size, modification
// time and links, no change time.
namespace fs = std::filesystem;

namespace sysio {

namespace {

bool state_of(const char *path, stamp &s)
{
	std::error_code ec;
	if (!fs::is_regular_file(path, ec))
		return false;
	const std::uintmax_t size = fs::file_size(path, ec);
	if (ec)
		return false;
	const fs::file_time_type t = fs::last_write_time(path, ec);
	if (ec)
		return false;
	const std::uintmax_t links = fs::hard_link_count(path, ec);
	if (ec)
		return false;
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
	s.size = static_cast<std::int64_t>(size);
	s.modified_s = static_cast<std::int64_t>(ns.count() / 1000000000);
	s.modified_ns = static_cast<long>(ns.count() % 1000000000);
	s.links = static_cast<std::uint64_t>(links);
	return true;
}

} // namespace

bool impl::note(std::FILE *f, const char *path, stamp &s)
{
	if (f == nullptr)
		return state_of(s.path, s);
	s = stamp{};
	s.noted = state_of(path, s);
	s.path = s.noted ? path : nullptr;
	return s.noted;
}

// Standard C++ can tell no writer, and has no temporary file to copy to:
// past the budget every file is read as the outputs are written.
bool impl::kept_as_read(std::FILE *, stamp &)
{
	return true;
}

result impl::map_file(std::FILE *, std::size_t, view &)
{
	return result::no_room; // standard C++ maps nothing
}

// Writing an output in plain standard C++: each segment by fwrite.

outcome impl::write_gather(std::FILE *f, const gather &g)
{
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs; i++) {
		const piece p = g.segment(i);
		if (std::fwrite(p.at, 1, p.len, f) != p.len)
			return outcome::first_output;
		progress::add(p.len);
	}
	// What still sits in the stream's buffer has not reached the file.
	return std::fflush(f) == 0 ? outcome::done : outcome::first_output;
}

} // namespace sysio
