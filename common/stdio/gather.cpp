// Writing an output in plain standard C++: each segment by fwrite.
#include "platform.h"
#include "progress.h"

namespace sysio {

wrote impl::write_gather(std::FILE *f, const gather &g)
{
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs; i++) {
		const piece p = g.segment(i);
		if (std::fwrite(p.at, 1, p.len, f) != p.len)
			return wrote::output_failed;
		progress::add(p.len);
	}
	// What still sits in the stream's buffer has not reached the file.
	return std::fflush(f) == 0 ? wrote::done : wrote::output_failed;
}

// fwrite tells no cause of a failure: none counts as no room.
bool impl::out_of_room()
{
	return false;
}

} // namespace sysio
