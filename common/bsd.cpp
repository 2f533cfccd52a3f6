// The POSIX engine's own calls, beside posix.cpp, as macOS and the BSDs
// make them (and as Linux does, where this engine is built there to be
// tested): a fixed budget, buffers grown by a copy, blocks read by pread,
// streams spilled through a buffer, inputs noted by fstat and never
// kept as read.

#include "layout.h"
#include "platform.h"
#include "posix_io.h"
#include "progress.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The memory budget on POSIX systems other than Linux: half the physical
// memory, lowered by the address-space limit. They tell no room of the
// moment that a program can read as Linux does.
namespace sysio {

impl::memory impl::memory_now()
{
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const long page = sysconf(_SC_PAGESIZE);
	const long pages = sysconf(_SC_PHYS_PAGES);
	std::uint64_t budget = page > 0 && pages > 0 ? static_cast<std::uint64_t>(pages) *
							       static_cast<std::uint64_t>(page) / 2
						     : ~std::uint64_t{0};
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		const std::uint64_t limit = rl.rlim_cur;
		const std::uint64_t left = limit > slack ? limit - slack : 0;
		if (left < budget)
			budget = left;
	}
	// A 32-bit process holds its inputs in 4 GiB of addresses or less.
	if (sizeof(void *) < 8 && budget > (std::uint64_t{1} << 30))
		budget = std::uint64_t{1} << 30;
	return {budget, ~std::uint64_t{0}};
}

// Memory on POSIX systems other than Linux: anonymous mappings, grown by
// a new mapping and a copy, since POSIX has no mremap.

namespace {

void *map(std::size_t n)
{
	void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

} // namespace

// The old size first, the new second, as mremap takes them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void *impl::grow(void *old, std::size_t oldn, std::size_t &n)
{
	n = posix::whole_pages(n);
	void *p = map(n);
	if (p != nullptr && old != nullptr) {
		std::memcpy(p, old, oldn);
		munmap(old, oldn);
	}
	return p;
}

// Blocks read with pread as an output is written, on POSIX systems other
// than Linux, where a window of an input cannot be mapped.

namespace {

// Reads the block at off of f into to; false on an error or an early end.
bool read_block(std::FILE *f, std::uint64_t off, unsigned char *to)
{
	std::size_t at = 0;
	while (at < std::size_t{block_size}) {
		const ssize_t r =
			pread(fileno(f), to + at, block_size - at, static_cast<off_t>(off + at));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		at += static_cast<std::size_t>(r);
	}
	return true;
}

} // namespace

outcome impl::copy_gather(std::FILE *f, const gather &g)
{
	// Blocks are read into buf and written a run at a time.
	static unsigned char buf[16 * block_size];
	std::size_t filled = 0;
	outcome result = outcome::done;
	for (std::uint64_t i = 0; i < g.blocks; i++) {
		if (!read_block(g.file(i), g.at(i), buf + filled)) {
			result = g.from(i) == 0 ? outcome::first_input : outcome::second_input;
			break;
		}
		filled += block_size;
		progress::add(block_size);
		if (filled == sizeof buf && !posix::write_all(fileno(f), buf, filled))
			return posix::output_failure();
		if (filled == sizeof buf)
			filled = 0;
	}
	// What was read reaches the output even when a later read failed.
	if (!posix::write_all(fileno(f), buf, filled))
		return posix::output_failure();
	return result;
}

// A stream too long to hold moves to a temporary file on POSIX systems
// other than Linux: made by mkstemp and unlinked at once, checked to be
// private, and filled through a buffer.

namespace {

int unnamed_file()
{
	const char *dir = posix::temporary_folder();
	std::string name = std::string(dir) + "/.dcs-spill-XXXXXX";
	const int fd = mkstemp(&name[0]);
	if (fd < 0)
		return -1;
	unlink(name.c_str());
	if (posix::keeps_names(fd) || !posix::private_file(fd)) {
		close(fd);
		return -1;
	}
	return fd;
}

result move_stream(int out, std::FILE *f, std::uint64_t n)
{
	while (n > 0) {
		const ssize_t r = posix::copy_some(out, f, n);
		if (r == 0)
			break;
		if (r > 0) {
			n -= static_cast<std::uint64_t>(r);
			progress::add(static_cast<std::uint64_t>(r));
			continue;
		}
		// -1 is the stream's failure: the file's shows as -2.
		if (r == -2)
			return result::spill_full;
		if (errno != EINTR)
			return result::read_failed;
	}
	return result::held;
}

} // namespace

result impl::spill(buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len)
{
	const int fd = unnamed_file();
	if (fd < 0)
		return result::no_spill_file;
	return posix::fill_spill(fd, b, f, most, len, true, move_stream);
}

// Inputs noted on POSIX systems other than Linux, by fstat (posix.cpp
// keeps them noted). POSIX has no
// way to tell that no one has a file open for writing: no input is kept
// as read, so each is held in a buffer of its own, or copied to a
// temporary file past the budget, the stamp compared as that ends; no
// input is ever mapped whole.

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

} // namespace

bool posix::state_of(int fd, stamp &s)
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

bool impl::kept_as_read(std::FILE *, stamp &)
{
	return false;
}

result impl::map_file(std::FILE *, std::size_t, view &)
{
	return result::no_room; // only an input kept as read is mapped
}

} // namespace sysio
