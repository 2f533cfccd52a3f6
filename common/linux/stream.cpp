// Streams on Linux: a pipe is read through a larger buffer than the
// 64 KiB it starts with.
#include "platform.h"

#include <fcntl.h>

namespace sysio {

void impl::enlarge_pipe(std::FILE *f)
{
	// What an unprivileged process may ask for by default
	// (fs.pipe-max-size); where it is refused, the pipe stays as it was.
	// On anything but a pipe the call fails and changes nothing.
	(void)fcntl(fileno(f), F_SETPIPE_SZ, 1 << 20);
}

} // namespace sysio
