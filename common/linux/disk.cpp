// Output disk reserved before it is written, without changing its size,
// on Linux.
#include "platform.h"

#include <fcntl.h>

namespace sysio {

bool impl::reserve_space(std::FILE *f, std::uint64_t n)
{
	return n == 0 || fallocate(fileno(f), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(n)) == 0;
}

} // namespace sysio
