// The memory budget on POSIX systems other than Linux: half the physical
// memory, lowered by the address-space limit. They tell no room of the
// moment that a program can read as Linux does.
#include "platform.h"

#include <cstdint>

#include <sys/resource.h>
#include <unistd.h>

namespace sysio {

std::uint64_t impl::room()
{
	return ~std::uint64_t{0};
}

std::uint64_t impl::system_budget()
{
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const long page = sysconf(_SC_PAGESIZE);
	const long pages = sysconf(_SC_PHYS_PAGES);
	std::uint64_t budget = page > 0 && pages > 0 ? static_cast<std::uint64_t>(pages) *
							       static_cast<std::uint64_t>(page) / 2
						     : ~std::uint64_t{0};
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		const std::uint64_t limit = rl.rlim_cur;
		const std::uint64_t left = limit > slack ? limit - slack : 0;
		if (left < budget)
			budget = left;
	}
	// A 32-bit process holds its inputs in 4 GiB of addresses or less.
	if (sizeof(void *) < 8 && budget > (std::uint64_t{1} << 30))
		budget = std::uint64_t{1} << 30;
	return budget;
}

} // namespace sysio
