// An output's free disk on POSIX, as statvfs counts it: the blocks an
// unprivileged write may still take.
#include "platform.h"

#include <sys/statvfs.h>

namespace sysio {

std::uint64_t impl::free_space(std::FILE *f)
{
	struct statvfs st;
	if (fstatvfs(fileno(f), &st) != 0)
		return 0;
	return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

} // namespace sysio
