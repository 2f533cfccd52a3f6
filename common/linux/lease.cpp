// Inputs kept as they were read, on Linux, without holding up any writer.
// At the read step a read lease, taken and given back at once, tells that
// no process has the file open for writing (one is refused while any has,
// a writable mapping included), and the file's size, times and link count
// are noted then. Any write after that comes through an open made later,
// and shows in the size or the times read at the end, on the file systems
// that keep them for every write made through any path.
#include "platform.h"

#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sysio {

namespace {

// Local file systems, whose files change only through this kernel, which
// updates their size and times on every write, truncate and mapped write.
// Not FUSE, overlay, NFS, SMB, 9p, virtiofs and the like: their files
// change elsewhere too (a mirror's source folder, a lower layer, another
// host), unseen by a lease here and not always shown by the times read.
bool shows_every_write(int fd)
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return false;
	// f_type is a signed word on 32-bit systems, the magic numbers
	// 32-bit unsigned.
	switch (static_cast<std::uint32_t>(sf.f_type)) {
	case EXT4_SUPER_MAGIC: // ext2 and ext3 too
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case TMPFS_MAGIC:
	case RAMFS_MAGIC:
		return true;
	default:
		return false;
	}
}

bool same_time(const struct timespec &t, std::int64_t s, long ns)
{
	return t.tv_sec == s && t.tv_nsec == ns;
}

} // namespace

bool impl::guard(std::FILE *f, watch &w)
{
	if (!shows_every_write(fileno(f)))
		return false;
	// Open until the last check, where the input's own file is closed.
	const int fd = dup(fileno(f));
	if (fd < 0)
		return false;
	// A writer that opens the file while the lease is held is made to
	// wait for it, and SIGIO, whose default ends the process, tells the
	// holder to give it back: it is given back at once anyway.
	std::signal(SIGIO, SIG_IGN);
	struct stat st;
	const bool alone = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
	const bool seen = alone && fstat(fd, &st) == 0;
	if (alone)
		fcntl(fd, F_SETLEASE, F_UNLCK);
	if (!seen) {
		close(fd);
		return false;
	}
	w.fd = fd;
	w.size = st.st_size;
	w.modified_s = st.st_mtim.tv_sec;
	w.modified_ns = st.st_mtim.tv_nsec;
	w.changed_s = st.st_ctim.tv_sec;
	w.changed_ns = st.st_ctim.tv_nsec;
	w.links = static_cast<std::uint64_t>(st.st_nlink);
	return true;
}

bool impl::unchanged(const watch &w)
{
	struct stat st;
	if (fstat(w.fd, &st) != 0)
		return false;
	if (st.st_size != w.size || !same_time(st.st_mtim, w.modified_s, w.modified_ns))
		return false;
	// A write moves the change time even where the modification time is
	// set back after it (touch -r). A rename over the file, its removal
	// or a new link move it too, but leave its bytes: those change the
	// link count as well.
	return same_time(st.st_ctim, w.changed_s, w.changed_ns) ||
	       static_cast<std::uint64_t>(st.st_nlink) != w.links;
}

} // namespace sysio
