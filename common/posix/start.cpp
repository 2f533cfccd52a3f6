// Starting safely on POSIX: standard descriptors kept taken, and signals
// that would kill a writer turned into failed writes.
#include "sysio.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

namespace sysio {

void start(int, char **)
{
	// The root directory: it reads and writes as nothing, and opening
	// /dev/stdin and the like on it fails as a directory would.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			open("/", O_RDONLY | O_DIRECTORY); // lowest free: this one
	std::signal(SIGPIPE, SIG_IGN);
	std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace sysio
