// An output's free disk, which plain standard C++ cannot ask of an open
// file: never known (this engine writes both channels in two passes).
#include "platform.h"

namespace sysio {

std::uint64_t impl::free_space(std::FILE *)
{
	return 0;
}

} // namespace sysio
