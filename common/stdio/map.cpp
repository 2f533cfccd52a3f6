// Inputs as standard C++ can hold them: in a buffer, never mapped, and
// taken as they are.
#include "platform.h"

namespace sysio {

// Standard C++ can tell neither that no one writes a file nor that it
// changed: an input is taken as it is, as the outputs are written.
bool impl::guard(std::FILE *, watch &)
{
	return true;
}

bool impl::unchanged(const watch &)
{
	return true;
}

impl::mapped impl::map_file(std::FILE *, std::size_t, view &)
{
	return mapped::unavailable; // standard C++ maps nothing
}

} // namespace sysio
