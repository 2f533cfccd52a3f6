// The writer: outputs cut into blocks from inputs in memory or files, read in 256-row windows,
// mapped or read in; parlow's channels in one pass or two, decided once per run.
#include "layout.h"
#include "platform.h"
#include "progress.h"
#include "sysio.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace sysio {

namespace {

// Rows (pairs, or a block of each input) per window: 8 MiB of a stream.
constexpr std::uint64_t window_rows = 256;
// Rows of a window whose blocks are read: 256 KiB of each source's, as cache-sized as a copy's.
constexpr std::uint64_t read_window_rows = 16;

// 128 KiB calls, as cp's: Linux zeroes an output's folios, as large as the writes (ext4: 2 MiB).
// Both channels of 2 GiB on ext4 on virtio, from the page cache: 0.7 to 0.9 s of CPU, against
// 1.1 to 3.9 s in 16 MiB calls, 34 to 90 % of it zeroing.
constexpr std::size_t call_bytes = std::size_t{128} << 10;
constexpr int call_pieces = 16;

const unsigned char zeros[block_size] = {};

bool from_files(const input &in)
{
	return in.how == held_as::file || in.how == held_as::spilled;
}

// An output: blocks data blocks, block i at offset + i / nsrc * stride of source i % nsrc, then
// pad_len bytes of pad.
struct gather {
	const input *src[2];
	unsigned nsrc;
	std::uint64_t offset; // past 4 GiB on 32-bit systems too
	std::size_t stride;
	std::uint64_t blocks;
	const unsigned char *pad;
	std::size_t pad_len;

	// How the run fails where block i's input could not be read.
	outcome input_failure(std::uint64_t i) const
	{
		return i % nsrc == 0 ? outcome::first_input : outcome::second_input;
	}
	piece segment(std::uint64_t i) const
	{
		if (i < blocks) {
			const input &in = *src[i % nsrc];
			const std::uint64_t at = offset + i / nsrc * stride;
			if (in.how == held_as::mapping)
				return in.mapping.at(at, block_size);
			return {in.bytes.data + static_cast<std::size_t>(at), block_size};
		}
		const std::size_t n = pad_len - static_cast<std::size_t>(i - blocks) * block_size;
		return {pad, std::min(n, std::size_t{block_size})};
	}
};

// g to f: an unreadable mapped input fails as itself; a full disk is no_room, else first_output.
outcome write_gather(std::FILE *f, const gather &g)
{
	piece v[call_pieces];
	const std::uint64_t segs = g.blocks + (g.pad_len + block_size - 1) / block_size;
	for (std::uint64_t i = 0; i < segs;) {
		int k = 0;
		std::size_t bytes = 0;
		for (; k < call_pieces && i < segs; k++, i++) {
			const piece p = g.segment(i);
			if (k > 0 && bytes + p.len > call_bytes)
				break;
			v[k] = p;
			bytes += p.len;
		}
		int done = 0;
		const sys::went w = sys::write_pieces(f, v, k, done);
		const std::uint64_t at = i - static_cast<std::uint64_t>(k - done);
		if (w == sys::went::bad_input && at < g.blocks)
			return g.input_failure(at);
		if (w != sys::went::ok)
			return w == sys::went::no_room ? outcome::no_room : outcome::first_output;
		progress::add(bytes);
	}
	return outcome::done;
}

// Whether each file source of g maps, asked once of its first window; if not, its blocks are read.
struct sources {
	bool maps[2] = {false, false};

	sources(const gather &g, std::size_t tail)
	{
		const std::uint64_t rows = std::min(g.blocks / g.nsrc, window_rows);
		for (unsigned k = 0; k < g.nsrc && rows > 0 && from_files(*g.src[0]); k++) {
			const auto size = static_cast<std::size_t>((rows - 1) * g.stride + tail);
			sys::window w;
			maps[k] = sys::map_range(g.src[k]->file, g.offset, size, false, w) ==
				  sys::went::ok;
			sys::give_back(w.base, w.len);
		}
	}
};

// g window by window: from memory, or from its files, each window mapped or its blocks (tail
// bytes a row) read into the program's memory at the same places.
struct window_set {
	const gather &g;
	const sources &how;
	std::size_t tail;
	sys::window w[2];
	input in[2];
	std::uint64_t good = 0; // blocks of the last window before the first that failed
	// Where blocks are read: untouched but where used, and no allocation that could fail.
	static inline unsigned char memory[2][read_window_rows * pair_size];

	window_set(const gather &outer, const sources &s, std::size_t t) : g(outer), how(s), tail(t)
	{
	}
	window_set(const window_set &) = delete;
	window_set &operator=(const window_set &) = delete;
	~window_set()
	{
		for (unsigned k = 0; k < 2; k++)
			sys::give_back(w[k].base, w[k].len);
	}

	// Rows [first, first + n) of source k read in, up to the first that fails or ends early.
	std::uint64_t read_rows(unsigned k, std::uint64_t first, std::uint64_t n)
	{
		const std::uint64_t start = g.offset + first * g.stride;
		for (std::uint64_t r = 0; r < n; r++)
			for (std::size_t at = 0; at < tail;) {
				const auto off = static_cast<std::size_t>(r * g.stride + at);
				const sys::place v{memory[k] + off, tail - at};
				const long long got =
					sys::read_at(g.src[k]->file,
						     static_cast<std::int64_t>(start + off), &v, 1);
				if (got <= 0)
					return r;
				at += static_cast<std::size_t>(got);
			}
		return n;
	}

	// The part of g in rows [first, first + n), its padding with the last.
	gather next(std::uint64_t first, std::uint64_t n)
	{
		gather p = g;
		p.offset = g.offset + first * g.stride;
		p.blocks = n * g.nsrc;
		p.pad_len = first + n == g.blocks / g.nsrc ? g.pad_len : 0;
		good = p.blocks;
		if (!from_files(*g.src[0]))
			return p;
		const auto size = static_cast<std::size_t>((n - 1) * g.stride + tail);
		for (unsigned k = 0; k < g.nsrc; k++) {
			std::uint64_t rows = n;
			in[k].bytes.data = memory[k];
			if (how.maps[k]) {
				sys::give_back(w[k].base, w[k].len);
				w[k] = sys::window{};
				if (sys::map_range(g.src[k]->file, p.offset, size, false, w[k]) !=
				    sys::went::ok)
					rows = 0;
				in[k].how = held_as::mapping;
				in[k].mapping = w[k].bytes;
			} else {
				rows = read_rows(k, first, n);
			}
			good = std::min(good, rows * g.nsrc + k);
			p.src[k] = &in[k];
		}
		p.offset = 0;
		return p;
	}
};

// Writes part p whole if it was all taken; else up to the failed block, then that input's failure.
outcome write_part(std::FILE *f, gather p, std::uint64_t good)
{
	if (good >= p.blocks)
		return write_gather(f, p);
	p.blocks = good;
	p.pad_len = 0;
	const outcome w = write_gather(f, p);
	return w != outcome::done ? w : p.input_failure(good);
}

// Writes g window by window, from its files or from memory. A held window is given back once
// written where a source is one run (a channel apart, kestry's inputs): an output on a tmpfs in
// the same memory group then replaces it instead of adding to it.
outcome write_out(std::FILE *f, const gather &g, const sources &how)
{
	const std::uint64_t rows = g.blocks / g.nsrc;
	if (rows == 0) // nothing but padding
		return write_gather(f, g);
	const bool files = from_files(*g.src[0]);
	const bool all_mapped = how.maps[0] && (g.nsrc < 2 || how.maps[1]);
	const std::uint64_t step = files && !all_mapped ? read_window_rows : window_rows;
	window_set ws(g, how, block_size);
	for (std::uint64_t first = 0; first < rows; first += step) {
		const std::uint64_t n = std::min(step, rows - first);
		const gather p = ws.next(first, n);
		const outcome w = write_part(f, p, ws.good);
		if (w != outcome::done)
			return w;
		for (unsigned k = 0; k < g.nsrc && !files; k++)
			if (g.src[k]->how == held_as::buffer && g.stride == block_size)
				sys::give_back(g.src[k]->bytes.data +
						       static_cast<std::size_t>(p.offset),
					       static_cast<std::size_t>(n) * block_size);
	}
	return outcome::done;
}

void empty(const char *name)
{
	std::error_code ec;
	std::filesystem::resize_file(name, 0, ec);
}

// How the right ends: done, its input failed, or else the right itself failed.
outcome right_end(outcome w)
{
	return w == outcome::done || w == outcome::first_input ? w : outcome::second_output;
}

// Both channels in one pass, window by window: left blocks, then right. The end states are those
// of two passes: a failed left leaves the right empty; a failed right stops, the left goes on,
// and with no room the right is emptied at once for the left to finish.
outcome one_pass(std::FILE *lo, std::FILE *ro, const char *rname, const gather &g,
		 const sources &how)
{
	outcome right = outcome::done; // the right, as it stands
	window_set ws(g, how, pair_size);
	for (std::uint64_t first = 0; first < g.blocks; first += window_rows) {
		gather p = ws.next(first, std::min(window_rows, g.blocks - first));
		const outcome w = write_part(lo, p, ws.good);
		if (w != outcome::done) {
			empty(rname);
			return w == outcome::no_room ? outcome::first_output : w;
		}
		if (right != outcome::done)
			continue;
		p.offset = block_size;
		right = write_gather(ro, p);
		if (right == outcome::no_room)
			empty(rname);
	}
	return right_end(right);
}

// One pass: a file input that maps, regular outputs (a pipe would take the right too soon), room
// for both shown but not reserved, so a killed run holds no unseen disk; a full one cuts the right.
// The room past both channels, a 64th, at least 64 MiB: xfs and btrfs refuse writes up to 4 MiB
// before statvfs is full (btrfs --mixed), btrfs's checksums take a 512th, kept twice. Too little
// costs a second read of the input, never an output.
bool may_pass_once(const char *lname, const char *rname, std::uint64_t channel_len)
{
	const std::uint64_t both = 2 * channel_len;
	const std::uint64_t want = both + std::max(both / 64, std::uint64_t{64} << 20);
	for (const char *name : {lname, rname}) {
		std::error_code ec;
		const std::filesystem::space_info si = std::filesystem::space(name, ec);
		if (ec || !sys::look_up(name, nullptr).regular || si.available < want)
			return false;
	}
	return true;
}

void close_files(const input &in)
{
	if (in.file != nullptr)
		std::fclose(in.file);
}

outcome write_both(std::FILE *lo, std::FILE *ro, const char *lname, const char *rname,
		   const input &src, std::uint64_t pairs, std::size_t pad_len)
{
	using progress::phase;
	const std::uint64_t channel_len = pairs * block_size + pad_len;
	// Where the stream was taken apart as read, its channels: each one run of blocks.
	const bool apart = src.how == held_as::buffer && src.bytes.apart;
	input half[2];
	half[0].bytes.data = src.bytes.data;
	half[1].bytes.data = src.bytes.right;
	const auto stride = static_cast<std::size_t>(apart ? block_size : pair_size);
	gather g{{apart ? &half[0] : &src, nullptr}, 1, 0, stride, pairs, zeros, pad_len};
	const sources how(g, pair_size);
	if (how.maps[0] && may_pass_once(lname, rname, channel_len)) {
		progress::begin(phase::one_pass, 2 * channel_len);
		return one_pass(lo, ro, rname, g, how);
	}
	progress::begin(phase::writing_left, channel_len);
	const outcome l = write_out(lo, g, how);
	if (l != outcome::done)
		return l == outcome::no_room ? outcome::first_output : l;
	progress::begin(phase::writing_right, channel_len);
	g.src[0] = apart ? &half[1] : &src;
	g.offset = apart ? 0 : block_size;
	return right_end(write_out(ro, g, how));
}

} // namespace

outcome write_split(std::FILE *lo, std::FILE *ro, const char *lname, const char *rname,
		    const input &src, std::uint64_t pairs, std::size_t pad_len)
{
	outcome w = write_both(lo, ro, lname, rname, src, pairs, pad_len);
	// The outputs hold what the input was as it was read.
	if (w == outcome::done && !unchanged(src))
		w = outcome::first_input;
	close_files(src);
	return w;
}

outcome write_interleaved(std::FILE *f, const input &left, const input &right, std::uint64_t pairs,
			  const unsigned char *fill, std::size_t fill_len)
{
	const gather g{{&left, &right}, 2, 0, block_size, 2 * pairs, fill, fill_len};
	const sources how(g, block_size);
	progress::begin(progress::phase::joining, 2 * pairs * block_size + fill_len);
	outcome w = write_out(f, g, how);
	if (w == outcome::done && !unchanged(left))
		w = outcome::first_input;
	if (w == outcome::done && !unchanged(right))
		w = outcome::second_input;
	close_files(left);
	close_files(right);
	return w == outcome::no_room ? outcome::first_output : w;
}

} // namespace sysio
