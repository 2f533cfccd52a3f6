// Cutting an output into segments, whose blocks come from inputs held in
// memory or from the input files, and handing them to the platform. Input
// files are read in windows, each mapped for the kernel to read from in
// order, so that a disk is read in sequence and never waited on block by
// block.
#include "layout.h"
#include "platform.h"
#include "progress.h"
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

// Its files, where the inputs were read from them, closed once written.
void close_files(const input &a, const input *b = nullptr)
{
	if (a.file != nullptr)
		std::fclose(a.file);
	if (b != nullptr && b->file != nullptr)
		std::fclose(b->file);
}

// A window: rows [first, end) of the total an output has.
struct stretch {
	std::uint64_t first, end, total;

	static stretch at(std::uint64_t first, std::uint64_t total)
	{
		const std::uint64_t end = total - first > window_rows ? first + window_rows : total;
		return {first, end, total};
	}
	stretch next() const
	{
		return at(end, total);
	}
	bool last() const
	{
		return end == total;
	}
};

// The bytes of the rows of a stretch of the file sources of g: each
// source's run from its first block in the first row to the end of the
// last row's, tail bytes (a block, or a whole pair).
impl::span bytes_of(const impl::gather &g, const stretch &s, std::uint64_t tail)
{
	const std::uint64_t start = g.offset + s.first * g.stride;
	const std::uint64_t end = g.offset + (s.end - 1) * g.stride + tail;
	return {start, static_cast<std::size_t>(end - start)};
}

// The file sources of g over a stretch, mapped.
struct window_set {
	impl::window w[2];
	input in[2];
	unsigned n = 0;

	bool map(const impl::gather &g, const stretch &s, std::uint64_t tail = block_size)
	{
		for (n = 0; n < g.nsrc; n++) {
			if (!impl::map_window(g.src[n]->file, bytes_of(g, s, tail), w[n]))
				return false;
			in[n].how = held_as::mapping;
			in[n].mapping = w[n].bytes;
		}
		return true;
	}

	~window_set()
	{
		for (unsigned i = 0; i < n; i++)
			impl::unmap_window(w[i]);
	}
};

// The part of g in a stretch, from the mapped windows; the padding with
// the last.
impl::gather part(const impl::gather &g, const window_set &ws, const stretch &s)
{
	impl::gather p = g;
	p.src[0] = &ws.in[0];
	p.src[1] = g.nsrc > 1 ? &ws.in[1] : nullptr;
	p.offset = 0;
	p.blocks = (s.end - s.first) * g.nsrc;
	p.pad_len = s.last() ? g.pad_len : 0;
	return p;
}

// The rest of g from row first on, read block by block from its files
// where they cannot be mapped.
outcome copy_rest(std::FILE *f, impl::gather g, std::uint64_t first)
{
	const std::size_t pad_len = g.pad_len;
	g.offset += first * g.stride;
	g.blocks -= first * g.nsrc;
	g.pad_len = 0;
	const outcome w = impl::copy_gather(f, g);
	if (w != outcome::done)
		return w;
	g.blocks = 0;
	g.pad_len = pad_len;
	return impl::write_gather(f, g);
}

// Writes g from its files, window by window.
outcome write_windows(std::FILE *f, const impl::gather &g)
{
	const std::uint64_t rows = g.blocks / g.nsrc;
	if (rows == 0) // nothing but padding
		return impl::write_gather(f, g);
	for (stretch s = stretch::at(0, rows); s.first < rows; s = s.next()) {
		window_set ws;
		if (!ws.map(g, s))
			return copy_rest(f, g, s.first);
		const outcome w = impl::write_gather(f, part(g, ws, s));
		if (w != outcome::done)
			return w;
	}
	return outcome::done;
}

// Writes g from memory, window by window. Where the rows of a source are
// one run of a buffer of the program's own (a channel taken apart,
// kestry's inputs), each window's rows are given back once written: a
// held input's memory goes as the output comes, so that an output on a
// tmpfs in the same memory group takes its place instead of adding to it.
outcome write_held(std::FILE *f, const impl::gather &g)
{
	const std::uint64_t rows = g.blocks / g.nsrc;
	if (rows == 0) // nothing but padding
		return impl::write_gather(f, g);
	for (stretch s = stretch::at(0, rows); s.first < rows; s = s.next()) {
		impl::gather p = g;
		p.offset = g.offset + s.first * g.stride;
		p.blocks = (s.end - s.first) * g.nsrc;
		p.pad_len = s.last() ? g.pad_len : 0;
		const outcome w = impl::write_gather(f, p);
		if (w != outcome::done)
			return w;
		for (unsigned k = 0; k < g.nsrc; k++)
			if (g.src[k]->how == held_as::buffer && g.stride == block_size)
				impl::give_back(
					g.src[k]->bytes.data + static_cast<std::size_t>(p.offset),
					static_cast<std::size_t>(s.end - s.first) * block_size);
	}
	return outcome::done;
}

// Writes g from memory, or from its files.
outcome write_out(std::FILE *f, const impl::gather &g)
{
	return from_files(*g.src[0]) ? write_windows(f, g) : write_held(f, g);
}

// A stream's channels as inputs of their own where it was taken apart as
// it was read: each one run of blocks, its half of the buffer.
struct channels {
	input half[2];

	explicit channels(const input &stream)
	{
		for (int c = 0; c < 2; c++) {
			half[c].how = held_as::buffer;
			half[c].bytes.data = c == 0 ? stream.bytes.data : stream.bytes.right;
		}
	}
};

const unsigned char zeros[block_size] = {};

impl::gather channel(const input &stream, int c, std::uint64_t pairs, std::size_t pad_len)
{
	return {{&stream, nullptr},
		1,
		static_cast<std::size_t>(c) * block_size,
		pair_size,
		pairs,
		zeros,
		pad_len};
}

// Channel c of the stream, from its half where it was taken apart.
impl::gather channel(const input &stream, const channels &apart, int c, std::uint64_t pairs,
		     std::size_t pad_len)
{
	if (stream.how == held_as::buffer && stream.bytes.apart)
		return {{&apart.half[c], nullptr}, 1, 0, block_size, pairs, zeros, pad_len};
	return channel(stream, c, pairs, pad_len);
}

// A left that fails ends the run, the right written as far as the left
// cut back to empty: the state two passes leave.
outcome left_failure(std::FILE *ro, outcome w)
{
	impl::cut(ro, 0);
	return w == outcome::no_room ? outcome::first_output : w;
}

// How the right stands after a write of it: still being written (done),
// or failed. One that found no room is cut back to empty at once, its
// blocks given back for the left to complete alone.
outcome right_after(std::FILE *ro, outcome w)
{
	if (w == outcome::done || w == outcome::first_input)
		return w;
	if (w == outcome::no_room)
		impl::cut(ro, 0);
	return outcome::second_output;
}

// Where a window cannot be mapped, the rest in two passes, block by block.
outcome rest_in_two(std::FILE *lo, std::FILE *ro, const impl::gather &lg, std::uint64_t first,
		    outcome right)
{
	const outcome l = copy_rest(lo, lg, first);
	if (l != outcome::done)
		return left_failure(ro, l);
	if (right == outcome::done) {
		impl::gather rg = lg;
		rg.offset = block_size;
		right = right_after(ro, copy_rest(ro, rg, first));
	}
	return right;
}

// Both channels in one pass over the input, window by window: the left
// blocks of each window, then its right blocks. The end states are those
// of two passes, left then right: a left that fails leaves the right
// empty; a right that fails stops there, and the left is completed alone.
outcome one_pass(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
		 std::size_t pad_len)
{
	const impl::gather lg = channel(src, 0, pairs, pad_len);
	outcome right = outcome::done; // the right, as it stands
	for (stretch s = stretch::at(0, pairs); s.first < pairs; s = s.next()) {
		window_set ws;
		if (!ws.map(lg, s, pair_size))
			return rest_in_two(lo, ro, lg, s.first, right);
		impl::gather g = part(lg, ws, s);
		const outcome w = impl::write_gather(lo, g);
		if (w != outcome::done)
			return left_failure(ro, w);
		g.offset = block_size;
		if (right == outcome::done)
			right = right_after(ro, impl::write_gather(ro, g));
	}
	return right;
}

// Room the one pass wants past both channels: xfs and btrfs refuse writes
// a few MiB before statvfs counts their disk full (up to 4 MiB seen, on
// btrfs --mixed), and what a file system keeps of its own for a file
// grows with its length (btrfs's checksums take a 512th of the data, kept
// twice): a 64th, at least 64 MiB. Too little room costs a second read of
// the input, never an output.
constexpr std::uint64_t least_margin = std::uint64_t{64} << 20;
constexpr std::uint64_t margin_share = 64;

// True where each output's disk (both may be one) shows room for both
// channels and the margin. The outputs, emptied as they were opened, take
// none yet.
bool room_for_both(std::FILE *lo, std::FILE *ro, std::uint64_t channel_len)
{
	const std::uint64_t both = 2 * channel_len;
	const std::uint64_t share = both / margin_share;
	const std::uint64_t want = both + (share > least_margin ? share : least_margin);
	return impl::free_space(lo) >= want && impl::free_space(ro) >= want;
}

// One pass is for a file input whose outputs are files (a pipe would
// take the right's bytes before the left is done), on disks that show
// room for both. Nothing is reserved, so that a run stopped by a signal
// leaves no disk taken that its outputs do not show; a disk that fills
// anyway (another writer) has the right cut back for the left to
// complete. Else two passes, whose end states need no cut.
bool may_pass_once(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
		   std::size_t pad_len)
{
	if (!from_files(src) || pairs == 0 || !room_for_both(lo, ro, pairs * block_size + pad_len))
		return false;
	impl::window w;
	const std::uint64_t first = pairs < window_rows ? pairs : window_rows;
	if (!impl::map_window(src.file, {0, static_cast<std::size_t>(first * pair_size)}, w))
		return false;
	impl::unmap_window(w);
	return true;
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

namespace {

outcome write_both(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
		   std::size_t pad_len)
{
	using progress::phase;
	const std::uint64_t channel_len = pairs * block_size + pad_len;
	if (may_pass_once(lo, ro, src, pairs, pad_len)) {
		progress::begin(phase::one_pass, 2 * channel_len);
		return one_pass(lo, ro, src, pairs, pad_len);
	}
	const channels apart(src);
	progress::begin(phase::writing_left, channel_len);
	const outcome l = write_out(lo, channel(src, apart, 0, pairs, pad_len));
	if (l != outcome::done)
		return l == outcome::no_room ? outcome::first_output : l;
	progress::begin(phase::writing_right, channel_len);
	const outcome r = write_out(ro, channel(src, apart, 1, pairs, pad_len));
	if (r != outcome::done)
		return r == outcome::first_input ? r : outcome::second_output;
	return outcome::done;
}

} // namespace

outcome write_split(std::FILE *lo, std::FILE *ro, const input &src, std::uint64_t pairs,
		    std::size_t pad_len)
{
	const outcome w = write_both(lo, ro, src, pairs, pad_len);
	if (w == outcome::done)
		close_files(src);
	return w;
}

outcome write_interleaved(std::FILE *f, const input &left, const input &right, std::uint64_t pairs,
			  const unsigned char *fill, std::size_t fill_len)
{
	const impl::gather g{{&left, &right}, 2, 0, block_size, 2 * pairs, fill, fill_len};
	progress::begin(progress::phase::joining, 2 * pairs * block_size + fill_len);
	const outcome w = write_out(f, g);
	if (w == outcome::done)
		close_files(left, &right);
	return w == outcome::no_room ? outcome::first_output : w;
}

} // namespace sysio
