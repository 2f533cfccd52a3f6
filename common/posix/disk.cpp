// Output disk and input read-ahead where POSIX has no call for them
// (posix_fadvise is not everywhere, fallocate keeps no size): nothing is
// reserved, so both channels are written in two passes, and the system's
// own read-ahead follows each window.
#include "platform.h"

namespace sysio {

bool impl::reserve_space(std::FILE *, std::uint64_t)
{
	return false;
}

void impl::read_ahead(std::FILE *, span)
{
}

} // namespace sysio
