// Cutting an output into segments, whose blocks come from inputs held in
// memory or from the input files, and handing them to the platform.
#include "layout.h"
#include "platform.h"
#include "sysio.h"

#include <cstdint>

namespace sysio {

namespace {

bool from_files(const impl::gather &g)
{
	const held_as how = g.src[0]->how;
	return how == held_as::file || how == held_as::spilled;
}

// Writes g from memory, or from its files and then the padding.
wrote write_out(std::FILE *f, impl::gather g)
{
	if (!from_files(g))
		return impl::write_gather(f, g);
	const std::size_t pad_len = g.pad_len;
	g.pad_len = 0;
	const wrote w = impl::copy_gather(f, g);
	if (w != wrote::done)
		return w;
	g.blocks = 0;
	g.pad_len = pad_len;
	return impl::write_gather(f, g);
}

} // namespace

std::uint64_t impl::gather::segments() const
{
	return blocks + (pad_len + block_size - 1) / block_size;
}

piece impl::gather::segment(std::uint64_t i) const
{
	if (i < blocks) {
		const input &in = *src[from(i)];
		const std::uint64_t off = at(i);
		if (in.how == held_as::mapping)
			return in.mapping.at(off, block_size);
		return {in.bytes.data + static_cast<std::size_t>(off), block_size};
	}
	const std::size_t done = static_cast<std::size_t>(i - blocks) * block_size;
	const std::size_t n = pad_len - done;
	return {pad, n < std::size_t{block_size} ? n : std::size_t{block_size}};
}

wrote write_channel(std::FILE *f, const input &stream, int channel, std::uint64_t pairs,
		    std::size_t pad_len)
{
	static const unsigned char zeros[block_size] = {};
	const impl::gather g{{&stream, nullptr},
			     1,
			     static_cast<std::size_t>(channel) * block_size,
			     pair_size,
			     pairs,
			     zeros,
			     pad_len};
	return write_out(f, g);
}

wrote write_interleaved(std::FILE *f, const input &left, const input &right, std::uint64_t pairs,
			const unsigned char *fill, std::size_t fill_len)
{
	const impl::gather g{{&left, &right}, 2, 0, block_size, 2 * pairs, fill, fill_len};
	return write_out(f, g);
}

} // namespace sysio
