// parlow: takes an interleaved stream apart into a left and a right
// channel file.
#include "layout.h"
#include "sysio.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char *argv[])
{
	// Beyond this the single-precision half length can fall short of
	// the whole pairs, and blocks would be lost.
	constexpr std::int64_t max_length = (std::int64_t{1} << 39) - 1;
	// Padding after the last whole pair.
	static const unsigned char zeros[block_size] = {};

	sysio::hold_std_streams();

	if (argc != 4) {
		std::fputs("parlow in.dcs outleft.dcs outright.dcs", stdout);
		return stdout_status();
	}

	std::FILE *in = sysio::open_input(argv[1]);
	if (in == nullptr)
		exit_fail("Error opening file.");

	// -1: not seekable, so read to its end below.
	std::int64_t len = sysio::length(in);
	if (len > max_length)
		exit_fail("Error: input file too long.");

	sysio::buffer ib;
	if (!sysio::reserve(ib, len < 0 ? 0 : static_cast<std::uint64_t>(len)))
		exit_fail("Error allocating memory.");

	sysio::got g = sysio::fill(ib, in, len, true);
	if (g == sysio::got::no_memory)
		exit_fail("Error allocating memory.");
	if (g == sysio::got::short_read)
		exit_fail("Error copying file to memory?");

	// What was read is the stream, measured or not.
	len = static_cast<std::int64_t>(ib.size);
	if (len > max_length)
		exit_fail("Error: input file too long.");

	std::FILE *lo = std::fopen(argv[2], "wb");
	if (lo == nullptr)
		exit_fail("Error creating left channel file.");

	// One file under both names would keep only the right channel.
	std::error_code ec;
	std::FILE *ro = std::fopen(argv[3], "wb");
	if (ro == nullptr ||
	    (std::filesystem::is_regular_file(argv[3], ec) &&
	     std::filesystem::equivalent(argv[2], argv[3], ec)))
		exit_fail("Error creating right channel file.");

	// Single precision on purpose: channel files already made from
	// streams have exactly this length.
	const float half = static_cast<float>(len) / 2.0f;
	const auto hlen = static_cast<std::int64_t>(std::ceil(half));
	const std::int64_t pairs = len / pair_size;
	const auto pad = static_cast<std::size_t>(hlen - pairs * block_size);

	const unsigned char *src[] = {ib.data};
	if (!sysio::write_blocks(lo, src, 1, 0, pair_size,
				 static_cast<std::uint64_t>(pairs), zeros, pad))
		exit_fail("Error during the write of left channel file.");

	if (!sysio::write_blocks(ro, src, 1, block_size, pair_size,
				 static_cast<std::uint64_t>(pairs), zeros, pad))
		exit_fail("Error during the write of right channel file.");

	std::fclose(in);
	if (std::fclose(lo) != 0)
		exit_fail("Error closing left channel file.");
	if (std::fclose(ro) != 0)
		exit_fail("Error closing right channel file.");

	std::printf("Done.\n(block size = %d)", block_size);
	return stdout_status();
}
