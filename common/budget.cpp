// The memory budget: what the system can give, lowered by DCS_MEMORY.
#include "platform.h"
#include "sysio.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace sysio {

std::uint64_t memory_budget()
{
	const std::uint64_t budget = impl::system_budget();
	const char *v = std::getenv("DCS_MEMORY");
	if (v == nullptr || *v < '0' || *v > '9')
		return budget;
	char *end = nullptr;
	std::uint64_t n = std::strtoull(v, &end, 10);
	// K, M or G, in either case: 512m is what people write.
	const int unit = std::toupper(static_cast<unsigned char>(*end));
	const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
	if (shift != 0)
		end++;
	if (*end != '\0' || n > (~std::uint64_t{0} >> shift))
		return budget;
	n <<= shift;
	return n < budget ? n : budget;
}

} // namespace sysio
