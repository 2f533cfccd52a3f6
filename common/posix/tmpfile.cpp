// What every POSIX temporary file for a stream needs: its privacy
// checked, and bytes moved into it through a buffer.
#include "io.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

ssize_t posix::copy_some(int out, std::FILE *stream, std::uint64_t n)
{
	static unsigned char buf[1 << 16];
	const ssize_t r = read(fileno(stream), buf,
			       n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf);
	if (r > 0 && !write_all(out, buf, static_cast<std::size_t>(r)))
		return -2;
	return r;
}

bool posix::private_file(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_nlink == 0 && (st.st_mode & 077) == 0 &&
	       st.st_uid == geteuid();
}

} // namespace sysio
