// Files in plain standard C++, for the portable build: the file system
// is asked by name, since a stream tells nothing of what it was opened on.
#include "seek.h"
#include "sysio.h"

#include <cerrno>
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

std::int64_t length(std::FILE *f, const char *path)
{
	std::error_code ec;
	// A regular file that measures 0 is empty, or one of the system's
	// that holds bytes all the same: only a read tells.
	if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) {
		const int c = std::fgetc(f);
		if (c == EOF && !std::ferror(f)) {
			std::rewind(f);
			return 0;
		}
		if (c != EOF)
			std::ungetc(c, f); // one byte back is always possible
		return -1;
	}
	if (std::fseek(f, 0, SEEK_END) != 0)
		return -1;
	const long n = std::ftell(f);
	if (n < 0 || std::fseek(f, 0, SEEK_SET) != 0)
		return -1;
	return n;
}

bool seek(std::FILE *f, std::uint64_t pos)
{
	return pos <= static_cast<std::uint64_t>(std::numeric_limits<long>::max()) &&
	       std::fseek(f, static_cast<long>(pos), SEEK_SET) == 0;
}

bool same_file(const char *a, const char *b)
{
	std::error_code ec;
	return fs::is_regular_file(a, ec) && fs::equivalent(a, b, ec) && !ec;
}

} // namespace sysio
