// The memory budget: what the system can give, lowered by DCS_MEMORY.
#include "platform.h"
#include "sysio.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace sysio {

// Kept free below every limit: what the program itself, its block buffers
// and the system's own work take besides an input, so that the system
// never has to kill a run that meets the limit.
// Limit first, used second, in every caller.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::uint64_t impl::left_below(std::uint64_t limit, std::uint64_t used)
{
	constexpr std::uint64_t least = std::uint64_t{64} << 20;
	const std::uint64_t headroom = limit / 8 > least ? limit / 8 : least;
	const std::uint64_t taken = used + headroom;
	return limit > taken ? limit - taken : 0;
}

std::uint64_t memory_budget()
{
	const std::uint64_t budget = impl::memory_now().most;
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
