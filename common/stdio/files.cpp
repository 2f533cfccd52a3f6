// Files in plain standard C++, for the portable build: the file system
// is asked by name, since a stream tells nothing of what it was opened on.
#include "platform.h"
#include "seek.h"
#include "sysio.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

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

} // namespace sysio
