// How an input is held, for both programs, and the change rule every way ends with.
#include "layout.h"
#include "platform.h"
#include "progress.h"
#include "sysio.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace sysio {

namespace {

constexpr std::size_t first_chunk = std::size_t{1} << 20; // a stream's first, doubling after

// Room for n bytes, keeping b's; false past b.limit, past room (left now) or when refused. Taken
// apart, each half grows to a block for each pair begun; else data alone, its bytes in halves[0].
bool reserve(buffer &b, std::uint64_t n, std::uint64_t room)
{
	if (n <= b.cap)
		return true;
	// Others may have taken what the budget counted on.
	if (n > b.limit || n - b.cap > room)
		return false;
	const auto each = static_cast<std::size_t>(
		b.apart ? (n + pair_size - 1) / pair_size * block_size : n);
	unsigned char **const part[2] = {&b.data, &b.right};
	for (int c = 0; c < (b.apart ? 2 : 1); c++) {
		std::size_t size = each; // rounded up by the system
		void *p = sys::take_memory(*part[c], b.halves[c], size);
		if (p == nullptr)
			return false;
		*part[c] = static_cast<unsigned char *>(p);
		b.halves[c] = size;
	}
	b.cap = b.halves[0] + b.halves[1];
	return true;
}

// Where byte at of b's stream lies; n: how many follow it, up to end or, apart, its block's end.
unsigned char *spot(const buffer &b, std::uint64_t at, std::uint64_t end, std::size_t &n)
{
	if (!b.apart) {
		n = static_cast<std::size_t>(end - at);
		return b.data + static_cast<std::size_t>(at);
	}
	const std::uint64_t in = at % block_size;
	n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size - in, end - at));
	unsigned char *half = at / block_size % 2 == 0 ? b.data : b.right;
	return half + static_cast<std::size_t>(at / pair_size * block_size + in);
}

// Reads f into b up to want or its end; apart, a MiB of blocks a call, as much as a pipe holds.
bool read_upto(buffer &b, std::FILE *f, std::size_t want)
{
	constexpr int most = (1 << 20) / block_size + 1;
	sys::place v[most];
	while (b.size < want) {
		int k = 0;
		for (std::uint64_t at = b.size; at < want && k < most; k++) {
			v[k].at = spot(b, at, want, v[k].len);
			at += v[k].len;
		}
		const long long r = sys::read_at(f, -1, v, k);
		if (r < 0)
			return false;
		if (r == 0)
			break;
		b.size += static_cast<std::size_t>(r);
		progress::add(static_cast<std::uint64_t>(r));
	}
	return true;
}

// The first n bytes of f into b, or (n < 0) all of a stream, doubling by at most a quarter of the
// room, so that runs sharing a limit each spill in time: one of just the limit is held.
outcome fill(buffer &b, std::FILE *f, std::int64_t n)
{
	if (n >= 0) {
		const auto want = static_cast<std::uint64_t>(n);
		if (!reserve(b, want, sys::memory_now(false).room))
			return outcome::no_room;
		const bool all = read_upto(b, f, static_cast<std::size_t>(want)) && b.size == want;
		return all ? outcome::done : outcome::first_input;
	}
	while (b.size < b.limit) {
		if (b.size == b.cap) {
			const std::uint64_t room = sys::memory_now(false).room;
			const std::uint64_t quarter = room / 4;
			const std::uint64_t more =
				std::min({std::max<std::uint64_t>(b.cap, first_chunk), quarter,
					  b.limit - b.cap});
			if (quarter < first_chunk || !reserve(b, b.cap + more, room))
				return outcome::no_room;
		}
		const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(b.cap, b.limit));
		if (!read_upto(b, f, want))
			return outcome::first_input;
		if (b.size < want) // stopped short: the input has ended
			return outcome::done;
	}
	// Full at its limit: one byte more tells whether the stream goes on.
	unsigned char probe;
	const sys::place v{&probe, 1};
	const long long r = sys::read_at(f, -1, &v, 1);
	if (r < 0)
		return outcome::first_input;
	if (r == 0)
		return outcome::done;
	b.over = probe;
	return outcome::no_room;
}

constexpr std::size_t spill_step = std::size_t{128} << 10; // a spill's writes, as the outputs'

bool put(std::FILE *t, const unsigned char *p, std::size_t n)
{
	int done = 0;
	for (std::size_t i = 0; i < n; i += spill_step) {
		const piece v{p + i, std::min(spill_step, n - i)};
		if (sys::write_pieces(t, &v, 1, done) != sys::went::ok)
			return false;
	}
	return true;
}

// The rest of f to t until len, the bytes t holds, reaches most; the written file first, as
// everywhere. A temporary file in memory (counted: on a tmpfs) takes from the room left, read
// again each quarter used, so that it stops before the limits, which would kill the process.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
outcome move_rest(std::FILE *t, std::FILE *f, std::uint64_t most, bool counted, std::uint64_t &len)
{
	// A pipe's most (1 MiB) a read: by 128 KiB, 1 GiB spilled on ext4 took 6 % longer.
	static unsigned char step[8 * spill_step];
	std::uint64_t left = counted ? 0 : ~std::uint64_t{0}; // uncounted: no end
	while (len < most) {
		if (left == 0) {
			const std::uint64_t quarter = sys::memory_now(false).room / 4;
			left = quarter < (std::uint64_t{1} << 16) ? 0 : quarter;
		}
		const std::uint64_t n = std::min({most - len, left, std::uint64_t{sizeof step}});
		if (n == 0)
			return outcome::no_room;
		const sys::place v{step, static_cast<std::size_t>(n)};
		const long long r = sys::read_at(f, -1, &v, 1);
		if (r < 0)
			return outcome::first_input;
		if (r == 0)
			break;
		const auto got = static_cast<std::size_t>(r);
		if (!put(t, step, got))
			return outcome::no_room;
		len += got;
		left -= got;
		progress::add(got);
	}
	return outcome::done;
}

// Moves f, refused by b, to an unnamed temporary file, b's bytes first, up to most; b given back.
outcome spill(buffer &b, std::FILE *f, std::uint64_t most, input &in)
{
	std::FILE *t = sys::open_file(nullptr, true);
	if (t == nullptr)
		return outcome::no_room;
	stamp where;
	const bool counted = sys::snapshot(t, nullptr, where, false) && where.in_memory;
	std::uint64_t n = std::min<std::uint64_t>(b.size, most);
	// b is given back once in the file: for a moment it is there twice.
	bool put_all = !counted || n <= sys::memory_now(false).room;
	for (std::uint64_t at = 0; put_all && at < n;) {
		std::size_t len = 0;
		const unsigned char *p = spot(b, at, n, len);
		put_all = put(t, p, len);
		at += len;
	}
	if (put_all && b.over >= 0 && n < most) {
		const auto over = static_cast<unsigned char>(b.over);
		put_all = put(t, &over, 1);
		n++;
	}
	std::size_t none = 0;
	sys::take_memory(b.data, b.halves[0], none);
	sys::take_memory(b.right, b.halves[1], none);
	b = buffer{b.limit};
	const outcome r = put_all ? move_rest(t, f, most, counted, n) : outcome::no_room;
	if (r != outcome::done) {
		std::fclose(t);
		return r;
	}
	std::fclose(f);
	in.how = held_as::spilled;
	in.file = t;
	in.length = n;
	return outcome::done;
}

outcome take(std::FILE *f, const terms &t, input &in)
{
	progress::begin(progress::phase::reading,
			t.take > 0 ? static_cast<std::uint64_t>(t.take) : 0);
	if (t.measured == unreadable)
		return outcome::first_input;
	// Beside a left read from a file, the right is too; beside one in memory, it must be.
	const bool beside_files = t.beside != nullptr && (t.beside->how == held_as::file ||
							  t.beside->how == held_as::spilled);
	const bool may_defer = t.may_defer && (t.beside == nullptr || beside_files);
	// Past what a size_t counts or the address space holds, an input is past memory anyway.
	const std::uint64_t memory =
		std::min<std::uint64_t>(beside_files ? 0 : t.memory, SIZE_MAX / 2);
	// Held where the system keeps it, the input must stay as is to the last write: only where
	// no output names it (which would empty it), and where any write since would show.
	stamp now = in.noted;
	const bool watched = !t.named && t.measured >= 0 && in.noted.noted &&
			     sys::snapshot(nullptr, nullptr, now, true) && now.watched;
	// The page cache holds the file already: mapped, it costs no private memory.
	if (watched && t.take > 0 && static_cast<std::uint64_t>(t.take) <= memory) {
		const auto n = static_cast<std::size_t>(t.take);
		sys::window w;
		const sys::went m = sys::map_range(f, 0, n, true, w);
		if (m == sys::went::bad_input)
			return outcome::first_input;
		if (m == sys::went::ok) {
			std::fclose(f);
			in.how = held_as::mapping;
			in.mapping = w.bytes;
			in.length = n;
			return outcome::done;
		}
		// Read again into a buffer from the start: the mapping's read may have moved it.
		std::rewind(f);
		progress::begin(progress::phase::reading, n);
	}
	in.bytes.limit = memory;
	in.bytes.apart = t.apart;
	const outcome g = fill(in.bytes, f, t.take);
	if (g == outcome::done) {
		std::fclose(f);
		in.how = held_as::buffer;
		in.length = in.bytes.size;
	}
	if (g != outcome::no_room || !may_defer)
		return g;
	// Past memory: a watched file is read as written; anything else spills now, buffer first.
	if (watched) {
		in.how = held_as::file;
		in.file = f;
		in.length = static_cast<std::uint64_t>(t.take >= 0 ? t.take : t.measured);
		return outcome::done;
	}
	const std::uint64_t most = t.take >= 0 ? static_cast<std::uint64_t>(t.take) : t.spill_most;
	const outcome s = spill(in.bytes, f, most, in);
	// A stream that ended before take bytes is short, as a file would be.
	if (s == outcome::done && t.take >= 0 && in.length < static_cast<std::uint64_t>(t.take))
		return outcome::first_input;
	return s;
}

// The change rule: the same size, times and link count as measured. A new link, a rename over it
// or its removal cannot be told from a rewrite with its time set back, so they count too.
bool still(const stamp &was)
{
	if (!was.noted)
		return true;
	stamp now = was;
	return sys::snapshot(nullptr, nullptr, now, false) && now.size == was.size &&
	       now.modified_s == was.modified_s && now.modified_ns == was.modified_ns &&
	       now.changed_s == was.changed_s && now.changed_ns == was.changed_ns &&
	       now.links == was.links;
}

} // namespace

std::int64_t measure(std::FILE *f, const char *path, input &in)
{
	in.noted.path = path;
	in.noted.noted = sys::snapshot(f, path, in.noted, false);
	// A file that cannot be noted (no descriptor left to note it by) could change unseen.
	if (!in.noted.noted && sys::look_up(path, nullptr).regular)
		return unreadable;
	return sys::measure(f, path);
}

bool unchanged(const input &in)
{
	return (in.how != held_as::mapping && in.how != held_as::file) || still(in.noted);
}

outcome hold(std::FILE *f, const terms &t, input &in, std::int64_t &length)
{
	const outcome r = take(f, t, in);
	length = static_cast<std::int64_t>(in.length);
	// The read step ends here: a file changed during it reaches no output.
	return r == outcome::done && !still(in.noted) ? outcome::first_input : r;
}

} // namespace sysio
