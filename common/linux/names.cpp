// The file systems that keep unlinked open files under a name, told by
// Linux's magic numbers: FUSE renames such a file .fuse_hidden..., NFS
// .nfs..., SMB keeps it too.
#include "io.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace sysio {

bool posix::keeps_names(int fd)
{
	constexpr long fuse_magic = 0x65735546;
	struct statfs sf;
	return fstatfs(fd, &sf) != 0 || sf.f_type == fuse_magic || sf.f_type == NFS_SUPER_MAGIC ||
	       sf.f_type == SMB_SUPER_MAGIC;
}

} // namespace sysio
