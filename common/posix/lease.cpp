// POSIX has no way to tell that no one has a file open for writing: no
// input is taken as kept as read, so each is held in a buffer of its own,
// or copied to a temporary file past the budget, and stays as it was read.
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

} // namespace sysio
