// The file systems that keep unlinked open files under a name, told by
// the type name that macOS and the BSDs give.
#include "io.h"

#include <cstring>
#include <initializer_list>

#include <sys/mount.h>
#include <sys/param.h>

namespace sysio {

bool posix::keeps_names(int fd)
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return true;
	for (const char *kind : {"nfs", "smbfs", "fusefs", "macfuse", "osxfuse"})
		if (std::strncmp(sf.f_fstypename, kind, std::strlen(kind)) == 0)
			return true;
	return false;
}

} // namespace sysio
