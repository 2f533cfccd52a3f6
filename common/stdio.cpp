// Memory, reading and block copies in plain standard C++, for the portable
// build and for Windows.

#include "layout.h"
#include "platform.h"
#include "progress.h"
#include "stdio_seek.h"

#include <cstdint>
#include <cstdlib>

// Memory in plain standard C++, for the portable build and Windows: the
// heap, no budget of the system's, and no mappings.
namespace sysio {

void *impl::grow(void *old, std::size_t, std::size_t &n)
{
	return std::realloc(old, n);
}

void impl::release(void *p, std::size_t)
{
	std::free(p);
}

void impl::give_back(void *, std::size_t)
{
	// The heap takes back only whole blocks: at the end, then.
}

// Nor can it map a window of a file: files are read block by block, and
// both channels in two passes.
bool impl::map_window(std::FILE *, span, window &)
{
	return false;
}

void impl::unmap_window(window &)
{
}

// Without windows an input is never read once for both channels: no disk
// needs room for both.
std::uint64_t impl::free_space(std::FILE *)
{
	return 0;
}

void impl::cut(std::FILE *, std::uint64_t)
{
}

// Reading and writing in plain standard C++, for the portable build and
// Windows: blocks read with fread, outputs written with fwrite.

namespace {

// Where each input file stands, so that a seek is made only where a read
// does not follow on from the last.
struct cursor {
	std::uint64_t next[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};

	bool read_block(std::FILE *f, unsigned s, std::uint64_t pos, unsigned char *to)
	{
		if (next[s] != pos && !seek(f, pos))
			return false;
		if (std::fread(to, 1, block_size, f) != block_size)
			return false;
		next[s] = pos + block_size;
		return true;
	}
};

} // namespace

long long impl::read_some(std::FILE *f, unsigned char *p, std::size_t n)
{
	const std::size_t r = std::fread(p, 1, n, f);
	if (r == 0 && std::ferror(f))
		return -1;
	return static_cast<long long>(r);
}

long long impl::read_into(std::FILE *f, const place *v, int)
{
	return read_some(f, v[0].at, v[0].len);
}

outcome impl::copy_gather(std::FILE *f, const gather &g)
{
	// Blocks are read into buf and written a run at a time.
	unsigned char buf[16 * block_size];
	std::size_t filled = 0;
	cursor c;
	outcome result = outcome::done;
	for (std::uint64_t i = 0; i < g.blocks; i++) {
		if (!c.read_block(g.file(i), g.from(i), g.at(i), buf + filled)) {
			result = g.from(i) == 0 ? outcome::first_input : outcome::second_input;
			break;
		}
		filled += block_size;
		progress::add(block_size);
		if (filled == sizeof buf) {
			if (std::fwrite(buf, 1, filled, f) != filled)
				return outcome::first_output;
			filled = 0;
		}
	}
	// What was read reaches the output even when a later read failed.
	if (std::fwrite(buf, 1, filled, f) != filled || std::fflush(f) != 0)
		return outcome::first_output;
	return result;
}

} // namespace sysio
