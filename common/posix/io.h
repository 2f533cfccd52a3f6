// Whole writes on POSIX descriptors, for the platform files.
#ifndef POSIX_IO_H
#define POSIX_IO_H

#include <cstddef>

#include <sys/uio.h>

namespace sysio::posix {

// Writes the k pieces at v to fd; writev may stop part way, so this
// carries on from where it stopped. Returns k, or the index of the piece
// it stopped in, with errno set (EFAULT: a mapped input could not be
// read there; 0: a call took nothing).
int writev_all(int fd, struct iovec *v, int k);

// Writes n bytes at p to fd, whole.
bool write_all(int fd, const unsigned char *p, std::size_t n);

} // namespace sysio::posix

#endif
