// The memory budget: what the system can give, lowered by DCS_MEMORY.
#include "platform.h"
#include "sysio.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace sysio {

// Kept free below every limit for the program, its block buffers and the system's own work, so
// that the system never kills a run that meets the limit. Limit first, used second, everywhere.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::uint64_t left_below(std::uint64_t limit, std::uint64_t used)
{
	const std::uint64_t taken = used + std::max(limit / 8, std::uint64_t{64} << 20);
	return limit > taken ? limit - taken : 0;
}

std::uint64_t memory_budget()
{
	const std::uint64_t budget = sys::memory_now(true).most;
	const char *v = std::getenv("DCS_MEMORY");
	// Empty is as unset: how a shell clears a variable for one command.
	if (v == nullptr || *v == '\0')
		return budget;
	char *end = nullptr;
	const std::uint64_t n = std::strtoull(v, &end, 10);
	// K, M or G, in either case: 512m is what people write.
	const int unit = std::toupper(static_cast<unsigned char>(*end));
	const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
	if (shift != 0)
		end++;
	// Digits from the first byte, as strtoull takes spaces and signs too. Past what 64 bits
	// hold is past any budget: strtoull gives its most.
	if (*v >= '0' && *v <= '9' && *end == '\0')
		return n > (~std::uint64_t{0} >> shift) ? budget : std::min(n << shift, budget);
	// The one line besides the progress line on standard error, as a typo would leave the whole
	// budget without a word; bytes that would break the line are shown as '?'.
	std::fputs("DCS_MEMORY=", stderr);
	for (const char *c = v; *c != '\0'; c++) {
		const auto u = static_cast<unsigned char>(*c);
		std::fputc(u < 0x20 || u == 0x7f ? '?' : u, stderr);
	}
	std::fputs(" is ignored: it takes bytes, or a whole number with K, M or G\n", stderr);
	return budget;
}

} // namespace sysio
