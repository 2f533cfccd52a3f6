// Inputs noted on POSIX systems other than Linux, by fstat. POSIX has no
// way to tell that no one has a file open for writing: no input is kept
// as read, so each is held in a buffer of its own, or copied to a
// temporary file past the budget, the stamp compared as that ends; no
// input is ever mapped whole.
#include "platform.h"

#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

namespace {

// macOS names the times its own way.
#ifdef __APPLE__
const struct timespec &modified(const struct stat &st)
{
	return st.st_mtimespec;
}
const struct timespec &changed(const struct stat &st)
{
	return st.st_ctimespec;
}
#else
const struct timespec &modified(const struct stat &st)
{
	return st.st_mtim;
}
const struct timespec &changed(const struct stat &st)
{
	return st.st_ctim;
}
#endif

bool state_of(int fd, stamp &s)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	s.size = static_cast<std::int64_t>(st.st_size);
	s.modified_s = static_cast<std::int64_t>(modified(st).tv_sec);
	s.modified_ns = static_cast<long>(modified(st).tv_nsec);
	s.changed_s = static_cast<std::int64_t>(changed(st).tv_sec);
	s.changed_ns = static_cast<long>(changed(st).tv_nsec);
	s.links = static_cast<std::uint64_t>(st.st_nlink);
	return S_ISREG(st.st_mode);
}

} // namespace

void impl::note(std::FILE *f, const char *, stamp &s)
{
	s = stamp{};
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

bool impl::kept_as_read(std::FILE *, stamp &)
{
	return false;
}

impl::mapped impl::map_file(std::FILE *, std::size_t, view &)
{
	return mapped::unavailable; // only an input kept as read is mapped
}

} // namespace sysio
