// The POSIX engine's own calls for macOS and the BSDs (and Linux, to test it): a fixed budget,
// buffers grown by a copy, a named temporary file, inputs noted by fstat and never watched.
#include "platform.h"
#include "posix_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

// Half the physical memory, lowered by RLIMIT_AS: these systems tell no room of the moment.
sys::memory sys::memory_now(bool)
{
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const long page = sysconf(_SC_PAGESIZE);
	const long pages = sysconf(_SC_PHYS_PAGES);
	memory m;
	if (page > 0 && pages > 0)
		m.most = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
		m.most = std::min<std::uint64_t>(m.most,
						 rl.rlim_cur > slack ? rl.rlim_cur - slack : 0);
	// A 32-bit process holds its inputs in 4 GiB of addresses or less.
	if (sizeof(void *) < 8)
		m.most = std::min(m.most, std::uint64_t{1} << 30);
	return m;
}

// Grown by a new mapping and a copy: POSIX has no mremap. Old size, then new, as mremap takes them.
void *sys::take_memory(void *old, std::size_t oldn, std::size_t &n)
{
	void *p = nullptr;
	if (n > 0) {
		n = posix::whole_pages(n);
		p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
		if (p == MAP_FAILED)
			return nullptr;
		if (old != nullptr)
			std::memcpy(p, old, std::min(oldn, n));
	}
	if (old != nullptr)
		munmap(old, oldn);
	return p;
}

std::FILE *sys::open_file(const char *path, bool output)
{
	if (path != nullptr)
		return posix::open_named(path, output);
	return posix::as_temporary(posix::named_temporary(posix::temporary_folder()));
}

// POSIX cannot tell that no one writes a file: none is watched, so each is buffered, or spilled
// past the budget, the stamp compared as that ends.
bool sys::snapshot(std::FILE *f, const char *path, stamp &s, bool)
{
	const int fd = f != nullptr ? fileno(f) : s.fd;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
#ifdef __APPLE__ // macOS names the times its own way
	const struct timespec &modified = st.st_mtimespec;
	const struct timespec &changed = st.st_ctimespec;
#else
	const struct timespec &modified = st.st_mtim;
	const struct timespec &changed = st.st_ctim;
#endif
	s.size = static_cast<std::int64_t>(st.st_size);
	s.modified_s = static_cast<std::int64_t>(modified.tv_sec);
	s.modified_ns = static_cast<long>(modified.tv_nsec);
	s.changed_s = static_cast<std::int64_t>(changed.tv_sec);
	s.changed_ns = static_cast<long>(changed.tv_nsec);
	s.links = static_cast<std::uint64_t>(st.st_nlink);
	s.in_memory = posix::in_memory(fd);
	// Noted again on a descriptor of its own, once f is closed.
	if (S_ISREG(st.st_mode) && f != nullptr && path != nullptr)
		s.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	return S_ISREG(st.st_mode) && (f == nullptr || path == nullptr || s.fd >= 0);
}

void posix::fault_in(const sys::place *, int)
{
}

sys::went sys::map_range(std::FILE *f, std::uint64_t offset, std::size_t size, bool read_in,
			 window &w)
{
	// Only a watched input is mapped whole.
	return read_in ? went::failed : posix::map_window(fileno(f), offset, size, w);
}

} // namespace sysio
