// Output disk reserved before it is written, without changing its size,
// and input bytes asked for ahead of their use, on Linux.
#include "platform.h"

#include <fcntl.h>

namespace sysio {

bool impl::reserve_space(std::FILE *f, std::uint64_t n)
{
	return n == 0 || fallocate(fileno(f), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(n)) == 0;
}

void impl::read_ahead(std::FILE *f, span s)
{
	posix_fadvise(fileno(f), static_cast<off_t>(s.offset), static_cast<off_t>(s.size),
		      POSIX_FADV_WILLNEED);
}

} // namespace sysio
