// Inputs noted and kept as they were read, on Linux, without holding up
// any writer. An input's size, times and link count are noted by statx,
// which can ask a FUSE file system afresh instead of taking what the
// kernel cached of it. At the read step a read lease, taken and given
// back at once, tells that no process has the file open for writing (one
// is refused while any has, a writable mapping included): any write after
// that comes through an open made later, and shows in the size or the
// times, on the file systems that keep them for every write made through
// any path.
#include "platform.h"

#include <cerrno>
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
// updates their size and times on every write, truncate and mapped write,
// in steps finer than a write takes. Not ramfs, whose times are coarser
// than that; not FUSE, overlay, NFS, SMB, 9p, virtiofs and the like: their
// files change elsewhere too (a mirror's source folder, a lower layer,
// another host), unseen by a lease here.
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
		return true;
	default:
		return false;
	}
}

// The state of the file fd into s; false where it is no regular file, or
// cannot be asked. A kernel or sandbox without statx is asked by fstat,
// which takes what the kernel has cached.
bool state_of(int fd, stamp &s)
{
	struct statx sx;
	if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) == 0) {
		s.size = static_cast<std::int64_t>(sx.stx_size);
		s.modified_s = sx.stx_mtime.tv_sec;
		s.modified_ns = static_cast<long>(sx.stx_mtime.tv_nsec);
		s.changed_s = sx.stx_ctime.tv_sec;
		s.changed_ns = static_cast<long>(sx.stx_ctime.tv_nsec);
		s.links = sx.stx_nlink;
		return S_ISREG(sx.stx_mode);
	}
	struct stat st;
	if ((errno != ENOSYS && errno != EPERM) || fstat(fd, &st) != 0)
		return false;
	s.size = st.st_size;
	s.modified_s = st.st_mtim.tv_sec;
	s.modified_ns = st.st_mtim.tv_nsec;
	s.changed_s = st.st_ctim.tv_sec;
	s.changed_ns = st.st_ctim.tv_nsec;
	s.links = static_cast<std::uint64_t>(st.st_nlink);
	return S_ISREG(st.st_mode);
}

} // namespace

void impl::note(std::FILE *f, const char *, stamp &s)
{
	s = stamp{};
	// Open until the last check, where the input's own file is closed.
	const int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
	if (fd < 0)
		return;
	if (!state_of(fd, s)) {
		close(fd);
		s = stamp{};
		return;
	}
	s.fd = fd;
	s.noted = true;
}

bool impl::note_again(const stamp &s, stamp &now)
{
	return state_of(s.fd, now);
}

bool impl::kept_as_read(std::FILE *, stamp &s)
{
	if (!shows_every_write(s.fd))
		return false;
	// A writer that opens the file while the lease is held is made to
	// wait for it, and SIGIO, whose default ends the process, tells the
	// holder to give it back: it is given back at once anyway.
	std::signal(SIGIO, SIG_IGN);
	const bool alone = fcntl(s.fd, F_SETLEASE, F_RDLCK) == 0;
	if (alone)
		fcntl(s.fd, F_SETLEASE, F_UNLCK);
	return alone;
}

} // namespace sysio
