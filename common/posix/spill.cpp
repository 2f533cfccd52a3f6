// A stream too long to hold moves to a temporary file on POSIX systems
// other than Linux: made by mkstemp and unlinked at once, checked to be
// private, and filled through a buffer.
#include "io.h"
#include "platform.h"
#include "progress.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace sysio {

namespace {

int unnamed_file()
{
	const char *dir = std::getenv("TMPDIR");
	if (dir == nullptr || *dir == '\0')
		dir = "/tmp";
	std::string name = std::string(dir) + "/.dcs-spill-XXXXXX";
	const int fd = mkstemp(&name[0]);
	if (fd < 0)
		return -1;
	unlink(name.c_str());
	if (posix::keeps_names(fd) || !posix::private_file(fd)) {
		close(fd);
		return -1;
	}
	return fd;
}

result move_stream(int out, std::FILE *f, std::uint64_t n)
{
	while (n > 0) {
		const ssize_t r = posix::copy_some(out, f, n);
		if (r == 0)
			break;
		if (r > 0) {
			n -= static_cast<std::uint64_t>(r);
			progress::add(static_cast<std::uint64_t>(r));
			continue;
		}
		// -1 is the stream's failure: the file's shows as -2.
		if (r == -2)
			return result::spill_full;
		if (errno != EINTR)
			return result::read_failed;
	}
	return result::held;
}

} // namespace

void impl::enlarge_pipe(std::FILE *)
{
}

result impl::spill(buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len)
{
	const int fd = unnamed_file();
	if (fd < 0)
		return result::no_spill_file;
	return posix::fill_spill(fd, b, f, most, len, true, move_stream);
}

} // namespace sysio
