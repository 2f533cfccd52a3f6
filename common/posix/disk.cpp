// Output disk where POSIX has no call to reserve it (posix_fallocate
// changes the size): nothing is reserved, so both channels are written in
// two passes.
#include "platform.h"

namespace sysio {

bool impl::reserve_space(std::FILE *, std::uint64_t)
{
	return false;
}

} // namespace sysio
