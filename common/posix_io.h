// What posix.cpp and the two POSIX engines, linux.cpp and bsd.cpp, give each other.
#ifndef SYSIO_POSIX_IO_H
#define SYSIO_POSIX_IO_H

#include "platform.h"

namespace sysio::posix {

// An input or an output opened by name; a directory is refused.
std::FILE *open_named(const char *path, bool output);

// The temporary folder: TMPDIR if not empty, else /tmp, or /var/tmp where only /tmp is memory.
const char *temporary_folder();

// A file made in dir, unlinked at once; -1 where open unlinked files keep names (NFS, SMB, FUSE).
int named_temporary(const char *dir);

// fd as the temp file if only this user can reach it (no name, no others' rights); else closed.
std::FILE *as_temporary(int fd);

// True where fd's file system is memory (tmpfs, ramfs; the BSDs' mfs).
bool in_memory(int fd);

// Maps [offset, offset + size) of fd read-only and shared.
sys::went map_window(int fd, std::uint64_t offset, std::size_t size, sys::window &w);

// Readies the k places a stream is read into, where the system can: linux.cpp's and bsd.cpp's.
void fault_in(const sys::place *v, int k);

// n rounded up to whole pages, as mappings are.
std::size_t whole_pages(std::size_t n);

} // namespace sysio::posix

#endif
