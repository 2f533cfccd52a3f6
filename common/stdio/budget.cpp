// What plain standard C++ cannot ask or make: how much memory there is,
// and a temporary file that no one else can see. Streams past DCS_MEMORY
// are refused.
#include "platform.h"

namespace sysio {

std::uint64_t impl::system_budget()
{
	return ~std::uint64_t{0};
}

std::uint64_t impl::room()
{
	return ~std::uint64_t{0};
}

result impl::spill(buffer &, std::FILE *&, std::uint64_t, std::uint64_t &)
{
	return result::no_spill_file;
}

} // namespace sysio
