// POSIX has no leases: no input is taken as kept from writers, so each is
// held in a buffer of its own, or copied to a temporary file past the
// budget, and stays as it was read.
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
