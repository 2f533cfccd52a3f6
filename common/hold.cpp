// The one decision of how an input is held, for both programs: mapped,
// in a buffer, read from its file as the outputs are written, or moved to
// a temporary file first. Each way's fallback is here too.
#include "layout.h"
#include "platform.h"
#include "progress.h"
#include "sysio.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace sysio {

namespace {

bool from_files(const input &in)
{
	return in.how == held_as::file || in.how == held_as::spilled;
}

// Streams of unknown length grow from here, doubling.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

// Each half of b taken apart grown to hold its blocks of the first n bytes
// of the stream: a block for each pair begun. A half grown where the
// other could not be stays so, counted.
bool reserve_halves(buffer &b, std::uint64_t n)
{
	const auto half = static_cast<std::size_t>((n + pair_size - 1) / pair_size * block_size);
	unsigned char **const part[2] = {&b.data, &b.right};
	for (int c = 0; c < 2; c++) {
		if (b.halves[c] >= half)
			continue;
		std::size_t size = half; // rounded up by the growth
		void *p = impl::grow(*part[c], b.halves[c], size);
		if (p == nullptr)
			return false;
		*part[c] = static_cast<unsigned char *>(p);
		b.halves[c] = size;
	}
	b.cap = b.halves[0] + b.halves[1];
	return true;
}

// Makes room for at least n bytes and keeps what b holds; false past
// b.limit, past room (the memory left now, impl::memory_now) or when the system
// refuses. n = 0 always succeeds.
bool reserve(buffer &b, std::uint64_t n, std::uint64_t room)
{
	if (n <= b.cap)
		return true;
	if (n > b.limit || n > std::numeric_limits<std::size_t>::max() / 2)
		return false;
	// Others may have taken what the budget counted on.
	if (n - b.cap > room)
		return false;
	if (b.apart)
		return reserve_halves(b, n);
	auto cap = static_cast<std::size_t>(n);
	void *p = impl::grow(b.data, b.cap, cap);
	if (p == nullptr)
		return false;
	b.data = static_cast<unsigned char *>(p);
	b.cap = cap;
	return true;
}

// Where byte at of the stream in b is kept, and in n how many from there
// on, up to end, lie next to it.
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

// One call's worth of reading into b, of the bytes up to want: taken
// apart, in up to a MiB of blocks, as much as a pipe holds.
long long read_more(buffer &b, std::FILE *f, std::size_t want)
{
	if (!b.apart)
		return impl::read_some(f, b.data + b.size, want - b.size);
	constexpr int most = (1 << 20) / block_size + 1;
	impl::place v[most];
	int k = 0;
	for (std::uint64_t at = b.size; at < want && k < most; k++) {
		v[k].at = spot(b, at, want, v[k].len);
		at += v[k].len;
	}
	return impl::read_into(f, v, k);
}

// Reads until b holds want bytes or the input ends; false on a read error.
bool read_upto(buffer &b, std::FILE *f, std::size_t want)
{
	while (b.size < want) {
		const long long r = read_more(b, f, want);
		if (r < 0)
			return false;
		if (r == 0)
			break;
		b.size += static_cast<std::size_t>(r);
		progress::add(static_cast<std::uint64_t>(r));
	}
	return true;
}

// Exactly n bytes of f into b.
result fill_exactly(buffer &b, std::FILE *f, std::uint64_t n)
{
	if (!reserve(b, n, impl::memory_now().room))
		return result::no_room;
	if (!read_upto(b, f, static_cast<std::size_t>(n)) || b.size < n)
		return result::read_failed;
	return result::held;
}

// b is full at its limit: one byte more tells whether the stream goes on.
result probe_past(buffer &b, std::FILE *f)
{
	unsigned char probe;
	const long long r = impl::read_some(f, &probe, 1);
	if (r < 0)
		return result::read_failed;
	if (r == 0)
		return result::held;
	b.over = probe;
	return result::no_room;
}

// More room for a stream: double, but never past the limit, nor by more
// than a quarter of the room left now, so that runs that share a limit
// each spill in time instead of growing into it together. The room is
// read once a growth: each reading opens a file for every control group.
bool grow_stream(buffer &b)
{
	std::uint64_t more = b.cap < first_chunk ? first_chunk : b.cap;
	const std::uint64_t room = impl::memory_now().room;
	const std::uint64_t quarter = room / 4;
	if (quarter < more)
		more = quarter < first_chunk ? 0 : quarter;
	const std::uint64_t left = b.limit - b.cap;
	if (left < more)
		more = left;
	return more > 0 && reserve(b, b.cap + more, room);
}

// All of the stream f into b, doubling, but never past the limit: a
// stream of exactly the limit is held, and one that needs less never asks
// for more than is left.
result fill_stream(buffer &b, std::FILE *f)
{
	for (;;) {
		if (b.size == b.limit)
			return probe_past(b, f);
		if (b.size == b.cap && !grow_stream(b))
			return result::no_room;
		const std::size_t want =
			b.cap < b.limit ? b.cap : static_cast<std::size_t>(b.limit);
		if (!read_upto(b, f, want))
			return result::read_failed;
		if (b.size < want) // stopped short: the input has ended
			return result::held;
	}
}

// Past memory: a watched file is read from its file later; a stream, or a
// file that nothing keeps as read, goes to a temporary file now, what the
// buffer took first.
result defer(std::FILE *f, const terms &t, input &in, bool watched)
{
	if (watched) {
		in.how = held_as::file;
		in.file = f;
		in.length = static_cast<std::uint64_t>(t.take >= 0 ? t.take : t.length);
		return result::held;
	}
	std::uint64_t len = 0;
	const std::uint64_t most = t.take >= 0 ? static_cast<std::uint64_t>(t.take) : t.spill_most;
	const result r = impl::spill(in.bytes, f, most, len);
	if (r != result::held)
		return r;
	in.bytes = buffer{};
	in.how = held_as::spilled;
	in.file = f;
	in.length = len;
	// A stream that ended before take bytes is short, as a file would be.
	if (t.take >= 0 && len < static_cast<std::uint64_t>(t.take))
		return result::read_failed;
	return result::held;
}

result take(std::FILE *f, const terms &t, input &in)
{
	progress::begin(progress::phase::reading,
			t.take > 0 ? static_cast<std::uint64_t>(t.take) : 0);
	if (t.length == unreadable)
		return result::read_failed;
	// Past what a size_t counts, or the address space holds, an input is
	// past memory however large the budget.
	const std::uint64_t memory = t.memory < std::numeric_limits<std::size_t>::max() / 2
					     ? t.memory
					     : std::numeric_limits<std::size_t>::max() / 2;
	// Read where the system keeps it, the input must stay as it is until
	// the last write: not where an output names it, which would empty it,
	// and only where any write since would show.
	const bool watched =
		!t.named && t.length >= 0 && in.noted.noted && impl::kept_as_read(f, in.noted);
	// The page cache holds the file already: mapped, it costs no private
	// memory.
	if (watched && t.take > 0 && static_cast<std::uint64_t>(t.take) <= memory) {
		const auto n = static_cast<std::size_t>(t.take);
		const result m = impl::map_file(f, n, in.mapping);
		if (m == result::read_failed)
			return result::read_failed;
		if (m == result::held) {
			std::fclose(f);
			in.how = held_as::mapping;
			in.length = n;
			return result::held;
		}
		// Read again, into a buffer, from the file's start: reading it
		// through for the mapping may have moved its position.
		std::rewind(f);
		progress::begin(progress::phase::reading, n);
	}
	in.bytes.limit = memory;
	in.bytes.apart = t.apart;
	const result g = t.take >= 0 ? fill_exactly(in.bytes, f, static_cast<std::uint64_t>(t.take))
				     : fill_stream(in.bytes, f);
	if (g == result::read_failed)
		return result::read_failed;
	if (g == result::held) {
		std::fclose(f);
		in.how = held_as::buffer;
		in.length = in.bytes.size;
		return result::held;
	}
	return t.may_defer ? defer(f, t, in, watched) : result::no_room;
}

// The change rule, for every input that is a file: the same size, times
// and link count as when it was measured, or a change. A new link, a
// rename over it or its removal cannot be told from a rewrite whose
// modification time was set back, so they count as well.
bool still(const stamp &was)
{
	if (!was.noted)
		return true;
	stamp now = was;
	return impl::note(nullptr, nullptr, now) && now.size == was.size &&
	       now.modified_s == was.modified_s && now.modified_ns == was.modified_ns &&
	       now.changed_s == was.changed_s && now.changed_ns == was.changed_ns &&
	       now.links == was.links;
}

} // namespace

piece impl::run_of(const buffer &b, std::uint64_t at, std::uint64_t end)
{
	std::size_t n = 0;
	const unsigned char *p = spot(b, at, end, n);
	return {p, n};
}

void impl::let_go(buffer &b)
{
	if (b.apart) {
		impl::release(b.data, b.halves[0]);
		impl::release(b.right, b.halves[1]);
	} else {
		impl::release(b.data, b.cap);
	}
	b = buffer{b.limit};
}

bool may_name(const char *output, const char *input_path, std::int64_t length)
{
	// An alias that same_file cannot match sits on another device: an
	// output of the same size beside the input is another recording.
	return same_file(input_path, output) ||
	       (length >= 0 && !same_device(input_path, output) && size_of(output) == length);
}

std::int64_t measure(std::FILE *f, const char *path, input &in)
{
	impl::note(f, path, in.noted);
	return impl::length(f, path);
}

bool unchanged(const input &in)
{
	const bool shared = in.how == held_as::mapping || in.how == held_as::file;
	return !shared || still(in.noted);
}

outcome hold(std::FILE *f, const terms &t, input &in, std::uint64_t &length)
{
	terms own = t;
	if (t.beside != nullptr && from_files(*t.beside))
		own.memory = 0;
	else if (t.beside != nullptr)
		own.may_defer = false;
	const result r = take(f, own, in);
	length = in.length;
	// The read step ends here: a file changed during it reaches no output.
	if (r == result::read_failed || (r == result::held && !still(in.noted)))
		return outcome::first_input;
	return r == result::held ? outcome::done : outcome::no_room;
}

} // namespace sysio
