// kestry: puts a left and a right channel file together into one
// interleaved stream.
#include "layout.h"
#include "sysio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Marks the output bytes that no whole pair covers.
constexpr unsigned char fill_byte = 8;

int main(int argc, char *argv[])
{
	sysio::hold_std_streams();

	if (argc != 4) {
		std::fputs("kestry left.dcs right.dcs output.dcs", stdout);
		return stdout_status();
	}

	std::FILE *lf = sysio::open_input(argv[1]);
	if (lf == nullptr)
		exit_fail("Error opening left channel file.");

	// -1: not seekable, so read to its end below. The left length
	// rules both inputs.
	std::int64_t len = sysio::length(lf);
	const std::uint64_t room = len < 0 ? 0
		: (static_cast<std::uint64_t>(len) + block_size - 1) / block_size * block_size;

	sysio::buffer lb;
	if (!sysio::reserve(lb, room))
		exit_fail("Error alocating buffer for left channel file.");

	sysio::buffer rb;
	if (!sysio::reserve(rb, room))
		exit_fail("Error alocating buffer for right channel file.");

	sysio::got g = sysio::fill(lb, lf, len, true);
	if (g == sysio::got::no_memory)
		exit_fail("Error alocating buffer for left channel file.");
	if (g == sysio::got::short_read)
		exit_fail("Error reading left channel file.");
	std::fclose(lf);
	len = static_cast<std::int64_t>(lb.size);

	std::FILE *rf = sysio::open_input(argv[2]);
	if (rf == nullptr)
		exit_fail("Error opening right channel file.");

	// Only the first len bytes. The right buffer grows here only when the
	// left input could not be measured or held more than it measured.
	g = sysio::fill(rb, rf, len, false);
	if (g == sysio::got::no_memory)
		exit_fail("Error alocating buffer for right channel file.");
	if (g == sysio::got::short_read)
		exit_fail("Error reading right channel file.");
	std::fclose(rf);

	// The output is the least multiple of block_size not below 2 * len:
	// the whole pairs, then up to two blocks of fill.
	const auto pairs = static_cast<std::uint64_t>(len) / block_size;
	const std::uint64_t out_len =
		(2 * static_cast<std::uint64_t>(len) + block_size - 1) / block_size * block_size;
	unsigned char fill[block_size];
	std::memset(fill, fill_byte, sizeof fill);

	std::FILE *out = std::fopen(argv[3], "wb");
	if (out == nullptr)
		exit_fail("Erro creating output file.");

	const unsigned char *src[] = {lb.data, rb.data};
	if (!sysio::write_blocks(out, src, 2, 0, block_size, pairs, fill,
				 static_cast<std::size_t>(out_len - pairs * pair_size)))
		exit_fail("Error writing on output file.");

	if (std::fclose(out) != 0)
		exit_fail("Error closing output file.");

	std::fputs("Done.", stdout);
	return stdout_status();
}
