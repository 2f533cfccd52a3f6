// POSIX has no way to tell that no one has a file open for writing: no
// input is taken as kept as read, so each is held in a buffer of its own,
// or copied to a temporary file past the budget, and stays as it was read;
// no input is ever mapped whole.
#include "platform.h"

namespace sysio {

bool impl::guard(std::FILE *, watch &)
{
	return false;
}

bool impl::unchanged(const watch &)
{
	return true;
}

impl::mapped impl::map_file(std::FILE *, std::size_t, view &)
{
	return mapped::unavailable; // only a leased input is mapped
}

} // namespace sysio
