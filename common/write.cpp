// Cutting an output into segments, whose blocks come from inputs held in
// memory or from the input files, and handing them to the platform. Input
// files are read in windows, each mapped for the kernel to read from while
// the next is read ahead, so that a disk is read in sequence and never
// waited on block by block.
#include "layout.h"
#include "platform.h"
#include "sysio.h"

#include <cstdint>

namespace sysio {

namespace {

// Rows (pairs, or a block of each input) per window: 8 MiB of a stream.
constexpr std::uint64_t window_rows = 256;

bool from_files(const input &in)
{
	return in.how == held_as::file || in.how == held_as::spilled;
}

// The bytes of rows [r0, r1) of the file sources of g, mapped: each
// source's run from its first block in r0 to its last in r1 - 1.
struct window_set {
	impl::window w[2];
	input in[2];
	unsigned n = 0;

	// tail: the bytes of the last row taken, a block or a whole pair.
	bool map(const impl::gather &g, std::uint64_t r0, std::uint64_t r1,
		 std::uint64_t tail = block_size)
	{
		const std::uint64_t start = g.offset + r0 * g.stride;
		const std::uint64_t end = g.offset + (r1 - 1) * g.stride + tail;
		for (n = 0; n < g.nsrc; n++) {
			if (!impl::map_window(g.src[n]->file, start, end - start, w[n]))
				return false;
			in[n].how = held_as::mapping;
			in[n].mapping = w[n].bytes;
		}
		return true;
	}

	// The next window's bytes, asked for now.
	static void ahead(const impl::gather &g, std::uint64_t r1, std::uint64_t rows,
			  std::uint64_t tail = block_size)
	{
		if (r1 >= rows)
			return;
		const std::uint64_t r2 = r1 + window_rows < rows ? r1 + window_rows : rows;
		const std::uint64_t start = g.offset + r1 * g.stride;
		const std::uint64_t end = g.offset + (r2 - 1) * g.stride + tail;
		for (unsigned i = 0; i < g.nsrc; i++)
			impl::read_ahead(g.src[i]->file, start, end - start);
	}

	~window_set()
	{
		for (unsigned i = 0; i < n; i++)
			impl::unmap_window(w[i]);
	}
};

// The part of g in rows [r0, r1), from the mapped windows; the padding
// with the last.
impl::gather part(const impl::gather &g, const window_set &ws, std::uint64_t r0, std::uint64_t r1,
		  std::uint64_t rows)
{
	impl::gather p = g;
	p.src[0] = &ws.in[0];
	p.src[1] = g.nsrc > 1 ? &ws.in[1] : nullptr;
	p.offset = 0;
	p.blocks = (r1 - r0) * g.nsrc;
	p.pad_len = r1 == rows ? g.pad_len : 0;
	return p;
}

// The rest of g from row r0 on, read block by block from its files where
// they cannot be mapped.
wrote copy_rest(std::FILE *f, impl::gather g, std::uint64_t r0)
{
	const std::size_t pad_len = g.pad_len;
	g.offset += r0 * g.stride;
	g.blocks -= r0 * g.nsrc;
	g.pad_len = 0;
	const wrote w = impl::copy_gather(f, g);
	if (w != wrote::done)
		return w;
	g.blocks = 0;
	g.pad_len = pad_len;
	return impl::write_gather(f, g);
}

// Writes g from its files, window by window.
wrote write_windows(std::FILE *f, const impl::gather &g)
{
	const std::uint64_t rows = g.blocks / g.nsrc;
	for (std::uint64_t r0 = 0; r0 < rows || r0 == 0; r0 += window_rows) {
		const std::uint64_t r1 = r0 + window_rows < rows ? r0 + window_rows : rows;
		if (r1 == r0) // nothing but padding
			return impl::write_gather(f, part(g, window_set{}, 0, 0, 0));
		window_set ws;
		if (!ws.map(g, r0, r1))
			return copy_rest(f, g, r0);
		window_set::ahead(g, r1, rows);
		const wrote w = impl::write_gather(f, part(g, ws, r0, r1, rows));
		if (w != wrote::done)
			return w;
	}
	return wrote::done;
}

// Writes g from memory, or from its files.
wrote write_out(std::FILE *f, const impl::gather &g)
{
	return from_files(*g.src[0]) ? write_windows(f, g) : impl::write_gather(f, g);
}

impl::gather channel(const input &stream, int c, std::uint64_t pairs, std::size_t pad_len)
{
	static const unsigned char zeros[block_size] = {};
	return {{&stream, nullptr},
		1,
		static_cast<std::size_t>(c) * block_size,
		pair_size,
		pairs,
		zeros,
		pad_len};
}

// How the right channel stands in a pass that writes both.
enum class right_state { writing, read_failed, write_failed };

split left_failure(std::FILE *ro, wrote w)
{
	impl::cut(ro, 0);
	return w == wrote::output_failed ? split::left_failed : split::input_failed;
}

split outcome(right_state right)
{
	if (right == right_state::write_failed)
		return split::right_failed;
	return right == right_state::read_failed ? split::input_failed : split::done;
}

right_state right_after(wrote w)
{
	if (w == wrote::done)
		return right_state::writing;
	return w == wrote::output_failed ? right_state::write_failed : right_state::read_failed;
}

// Where a window cannot be mapped, the rest in two passes, block by block.
split rest_in_two(std::FILE *lo, std::FILE *ro, const impl::gather &lg, std::uint64_t r0,
		  right_state right)
{
	const wrote l = copy_rest(lo, lg, r0);
	if (l != wrote::done)
		return left_failure(ro, l);
	if (right == right_state::writing) {
		impl::gather rg = lg;
		rg.offset = block_size;
		right = right_after(copy_rest(ro, rg, r0));
	}
	return outcome(right);
}

// Both channels in one pass over the input, window by window: the left
// blocks of each window, then its right blocks. The end states are those
// of two passes, left then right: a left that fails leaves the right
// empty; a right that fails lets the left complete.
split one_pass(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
	       std::size_t pad_len)
{
	const impl::gather lg = channel(src, 0, pairs, pad_len);
	right_state right = right_state::writing;
	for (std::uint64_t r0 = 0; r0 < pairs; r0 += window_rows) {
		const std::uint64_t r1 = r0 + window_rows < pairs ? r0 + window_rows : pairs;
		window_set ws;
		if (!ws.map(lg, r0, r1, pair_size))
			return rest_in_two(lo, ro, lg, r0, right);
		window_set::ahead(lg, r1, pairs, pair_size);
		impl::gather g = part(lg, ws, r0, r1, pairs);
		const wrote w = impl::write_gather(lo, g);
		if (w != wrote::done)
			return left_failure(ro, w);
		g.offset = block_size;
		if (right == right_state::writing)
			right = right_after(impl::write_gather(ro, g));
	}
	return outcome(right);
}

// One pass is for a file input whose outputs are files (a pipe would
// take the right's bytes before the left is done), and whose left has
// its disk reserved, so that a disk with room for the left alone still
// completes it first. Else two passes.
bool may_pass_once(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
		   std::size_t pad_len)
{
	if (!from_files(src) || pairs == 0 || !impl::regular(lo) || !impl::regular(ro))
		return false;
	impl::window w;
	const std::uint64_t first = pairs < window_rows ? pairs : window_rows;
	if (!impl::map_window(src.file, 0, static_cast<std::size_t>(first * pair_size), w))
		return false;
	impl::unmap_window(w);
	return impl::reserve_space(lo, pairs * block_size + pad_len);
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

split write_split(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
		  std::size_t pad_len)
{
	if (may_pass_once(lo, ro, src, pairs, pad_len))
		return one_pass(lo, ro, src, pairs, pad_len);
	const wrote l = write_out(lo, channel(src, 0, pairs, pad_len));
	if (l != wrote::done)
		return l == wrote::output_failed ? split::left_failed : split::input_failed;
	const wrote r = write_out(ro, channel(src, 1, pairs, pad_len));
	if (r != wrote::done)
		return r == wrote::output_failed ? split::right_failed : split::input_failed;
	return split::done;
}

wrote write_interleaved(std::FILE *f, const input &left, const input &right, std::uint64_t pairs,
			const unsigned char *fill, std::size_t fill_len)
{
	const impl::gather g{{&left, &right}, 2, 0, block_size, 2 * pairs, fill, fill_len};
	return write_out(f, g);
}

} // namespace sysio
