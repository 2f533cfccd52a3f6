// The logic every platform shares: the budget's variable, growing
// buffers, holding an input whole, and cutting an output into segments
// that come from memory or from the input files.
#include "sysio.h"

#include "layout.h"
#include "sysio_impl.h"

#include <cstdlib>
#include <limits>

namespace sysio {

namespace {

// Streams of unknown length grow from here, doubling.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

// Reads until b holds want bytes or the input ends; false on a read error.
bool read_upto(buffer &b, std::FILE *f, std::size_t want)
{
	while (b.size < want) {
		const long long r = impl::read_some(f, b.data + b.size, want - b.size);
		if (r < 0)
			return false;
		if (r == 0)
			break;
		b.size += static_cast<std::size_t>(r);
	}
	return true;
}

// Writes g from memory, or from its files and then the padding.
put write_out(std::FILE *f, impl::gather g)
{
	if (g.file[0] == nullptr)
		return impl::write_gather(f, g);
	const std::size_t pad_len = g.pad_len;
	g.pad_len = 0;
	const put p = impl::copy_gather(f, g);
	if (p != put::done)
		return p;
	g.blocks = 0;
	g.pad_len = pad_len;
	return impl::write_gather(f, g);
}

} // namespace

std::uint64_t memory_budget()
{
	std::uint64_t budget = impl::system_budget();
	const char *v = std::getenv("DCS_MEMORY");
	if (v == nullptr || *v < '0' || *v > '9')
		return budget;
	char *end = nullptr;
	std::uint64_t n = std::strtoull(v, &end, 10);
	const int shift = *end == 'K' ? 10 : *end == 'M' ? 20 : *end == 'G' ? 30 : 0;
	if (shift != 0)
		end++;
	if (*end != '\0' || n > (~std::uint64_t{0} >> shift))
		return budget;
	n <<= shift;
	return n < budget ? n : budget;
}

bool reserve(buffer &b, std::uint64_t n)
{
	if (n <= b.cap)
		return true;
	if (n > b.limit || n > std::numeric_limits<std::size_t>::max() / 2)
		return false;
	const std::size_t cap = impl::round_up(static_cast<std::size_t>(n));
	void *p = impl::grow(b.data, b.cap, cap);
	if (p == nullptr)
		return false;
	b.data = static_cast<unsigned char *>(p);
	b.cap = cap;
	return true;
}

got fill(buffer &b, std::FILE *f, std::int64_t n)
{
	b.size = 0;
	if (n >= 0) {
		const auto want = static_cast<std::uint64_t>(n);
		if (!reserve(b, want))
			return got::no_memory;
		if (!read_upto(b, f, static_cast<std::size_t>(want)) || b.size < want)
			return got::short_read;
		return got::all;
	}
	// Doubling, but never past the limit: a stream of exactly the limit
	// is held, and one that needs less never asks for more than is left.
	for (;;) {
		if (b.size == b.limit) {
			unsigned char probe;
			const long long r = impl::read_some(f, &probe, 1);
			if (r < 0)
				return got::short_read;
			if (r == 0)
				return got::all;
			b.over = probe;
			return got::no_memory;
		}
		if (b.size == b.cap) {
			const std::uint64_t more = b.cap < first_chunk ? first_chunk : b.cap;
			const std::uint64_t room = b.limit - b.cap;
			if (!reserve(b, b.cap + (more < room ? more : room)))
				return got::no_memory;
		}
		const std::size_t want =
			b.cap < b.limit ? b.cap : static_cast<std::size_t>(b.limit);
		if (!read_upto(b, f, want))
			return got::short_read;
		if (b.size < want) // stopped short: the input has ended
			return got::all;
	}
}

got hold(buffer &b, std::FILE *f, std::int64_t n, bool may_map)
{
	if (may_map && n > 0 && static_cast<std::uint64_t>(n) <= b.limit) {
		const auto want = static_cast<std::size_t>(n);
		const impl::mapped m = impl::map_file(f, want, b.data);
		if (m == impl::mapped::read_failed)
			return got::short_read;
		if (m == impl::mapped::done) {
			b.size = b.cap = want;
			return got::all;
		}
	}
	return fill(b, f, n);
}

std::uint64_t impl::gather::segments() const
{
	return blocks + (pad_len + block_size - 1) / block_size;
}

void impl::gather::segment(std::uint64_t i, const unsigned char *&p, std::size_t &n) const
{
	if (i < blocks) {
		p = src[from(i)] + static_cast<std::size_t>(at(i));
		n = block_size;
		return;
	}
	const std::size_t done = static_cast<std::size_t>(i - blocks) * block_size;
	p = pad;
	n = pad_len - done < std::size_t{block_size} ? pad_len - done : std::size_t{block_size};
}

put write_channel(std::FILE *f, source stream, int channel, std::uint64_t pairs,
		  std::size_t pad_len)
{
	static const unsigned char zeros[block_size] = {};
	const impl::gather g{{stream.data, nullptr},
			     {stream.file, nullptr},
			     1,
			     static_cast<std::size_t>(channel) * block_size,
			     pair_size,
			     pairs,
			     zeros,
			     pad_len};
	return write_out(f, g);
}

put write_interleaved(std::FILE *f, source left, source right, std::uint64_t pairs,
		      const unsigned char *fill, std::size_t fill_len)
{
	const impl::gather g{{left.data, right.data},
			     {left.file, right.file},
			     2,
			     0,
			     block_size,
			     2 * pairs,
			     fill,
			     fill_len};
	return write_out(f, g);
}

} // namespace sysio
