// Inputs kept as they were read, on Linux: a read lease makes another
// process's open of the file for writing (or truncate) wait until the
// lease is given back at exit, or until the system breaks it after
// /proc/sys/fs/lease-break-time; then the file's change time and size
// tell whether anything was written.
#include "platform.h"

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

namespace {

bool same_state(const struct stat &st, const watch &w)
{
	return st.st_size == w.size && st.st_ctim.tv_sec == w.changed_s &&
	       st.st_ctim.tv_nsec == w.changed_ns;
}

} // namespace

bool impl::guard(std::FILE *f, watch &w)
{
	// A lease needs a file of the caller's own (or CAP_LEASE) that no one
	// has open for writing, on a file system that has leases.
	const int fd = dup(fileno(f));
	if (fd < 0)
		return false;
	// A break is told by SIGIO, whose default ends the process: the state
	// of the lease is asked for at the end instead.
	std::signal(SIGIO, SIG_IGN);
	struct stat st;
	if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 || fstat(fd, &st) != 0) {
		close(fd);
		return false;
	}
	w.fd = fd;
	w.size = st.st_size;
	w.changed_s = st.st_ctim.tv_sec;
	w.changed_ns = st.st_ctim.tv_nsec;
	return true;
}

bool impl::unchanged(const watch &w)
{
	// A lease that still holds kept every writer out. One that a writer
	// broke may have let it in since, once the system gave up waiting:
	// then only a file whose size and change time are as they were is
	// taken as unchanged.
	if (fcntl(w.fd, F_GETLEASE) == F_RDLCK)
		return true;
	struct stat st;
	return fstat(w.fd, &st) == 0 && same_state(st, w);
}

} // namespace sysio
