// What posix.cpp gives linux.cpp and bsd.cpp: whole writes on POSIX
// descriptors, the temporary file's checks and filling.
#ifndef SYSIO_POSIX_IO_H
#define SYSIO_POSIX_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace sysio::posix {

// Writes the k pieces at v to fd; writev may stop part way, so this
// carries on from where it stopped. Returns k, or the index of the piece
// it stopped in, with errno set (EFAULT: a mapped input could not be
// read there; 0: a call took nothing).
int writev_all(int fd, struct iovec *v, int k);

// Writes n bytes at p to fd, whole.
bool write_all(int fd, const unsigned char *p, std::size_t n);

// Moves up to n bytes of the stream to the end of the file out through a
// buffer: a count, 0 at the end, -1 where the stream fails (errno set),
// -2 where the file takes no more.
ssize_t copy_some(int out, std::FILE *stream, std::uint64_t n);

// The folder for a temporary file: TMPDIR where it is set and not empty,
// as it is; else /tmp, or /var/tmp where /tmp is memory (a tmpfs) and
// /var/tmp is a folder on another file system that this process may write.
const char *temporary_folder();

// True where fd is a file that no one else can reach: no name, no rights
// for anyone but its owner, and that owner this process's user.
bool private_file(int fd);

// True where fd's file system may keep an unlinked open file under a name
// (NFS, SMB, FUSE rename it), for others to reach for as long as it is
// open, or where that cannot be told.
bool keeps_names(int fd);

// Writes the first n bytes of the stream in b to fd, in order: a MiB of
// blocks a call where b is taken apart.
inline bool write_in_order(int fd, const buffer &b, std::uint64_t n)
{
	struct iovec v[64];
	for (std::uint64_t at = 0; at < n;) {
		int k = 0;
		for (; k < 64 && at < n; k++) {
			const piece p = impl::run_of(b, at, n);
			v[k] = {const_cast<void *>(p.at), p.len};
			at += p.len;
		}
		if (writev_all(fd, v, k) != k)
			return false;
	}
	return true;
}

// Fills the temporary file fd: what b holds (where it fits), then the rest
// of the stream f by move(fd, f, bytes left), up to most bytes in all. b's
// memory is given back. On success f is replaced by the file, at its
// start, and len is its length; else fd is closed.
template <typename Move>
result fill_spill(int fd, buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len,
		  bool fits, Move move)
{
	std::uint64_t n = b.size < most ? b.size : most;
	bool put_all = fits && write_in_order(fd, b, n);
	if (put_all && b.over >= 0 && n < most) {
		const auto over = static_cast<unsigned char>(b.over);
		put_all = write_all(fd, &over, 1);
		n++;
	}
	impl::let_go(b);
	const result r = put_all ? move(fd, f, most - n) : result::spill_full;
	const off_t end = r == result::held ? lseek(fd, 0, SEEK_CUR) : -1;
	std::FILE *file = end >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
	if (file == nullptr) {
		close(fd);
		return r == result::held ? result::spill_full : r;
	}
	std::fclose(f);
	f = file;
	len = static_cast<std::uint64_t>(end);
	return result::held;
}

// What a write of an output that has just failed tells, by its errno:
// no_room where its disk is full or its owner's quota spent, else
// first_output.
outcome output_failure();

// n rounded up to whole pages, as mappings are.
std::size_t whole_pages(std::size_t n);

// The state of the file fd, as the change rule compares it, into s; false
// where it is no regular file or cannot be asked. Each engine asks its own
// way (linux.cpp, bsd.cpp).
bool state_of(int fd, stamp &s);

} // namespace sysio::posix

#endif
