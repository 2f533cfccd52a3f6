// parlow: takes an interleaved stream apart into a left and a right
// channel file.
#include "layout.h"
#include "sysio.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

// Scripts match these bytes exactly: the question mark and the odd
// wording are the program's own and stay.
constexpr char usage[] = "parlow in.dcs outleft.dcs outright.dcs";
constexpr char msg_open[] = "Error opening file.";
constexpr char msg_too_long[] = "Error: input file too long.";
constexpr char msg_memory[] = "Error allocating memory.";
constexpr char msg_read[] = "Error copying file to memory?";
constexpr char msg_create_left[] = "Error creating left channel file.";
constexpr char msg_create_right[] = "Error creating right channel file.";
constexpr char msg_write_left[] = "Error during the write of left channel file.";
constexpr char msg_write_right[] = "Error during the write of right channel file.";
constexpr char msg_close_left[] = "Error closing left channel file.";
constexpr char msg_close_right[] = "Error closing right channel file.";
constexpr char done[] = "Done.\n(block size = %d)";

int main(int argc, char *argv[])
{
	// Beyond this the single-precision half length can fall short of
	// the whole pairs, and blocks would be lost.
	constexpr std::int64_t max_length = (std::int64_t{1} << 39) - 1;

	sysio::start(argc, argv);

	if (argc != 4) {
		std::fputs(usage, stdout);
		return stdout_status();
	}

	const std::uint64_t budget = sysio::memory_budget();

	std::FILE *in = sysio::open_input(argv[1]);
	if (in == nullptr)
		exit_fail(msg_open);

	// -1: read to its end below.
	std::int64_t len = sysio::length(in, argv[1]);
	if (len > max_length)
		exit_fail(msg_too_long);

	// Held within the budget: where no output names the input, as a file
	// in the page cache, which costs no private memory; else in a buffer.
	// Past it, a measured input that no output names is read block by
	// block as the outputs are written instead.
	const bool named = sysio::same_file(argv[1], argv[2]) || sysio::same_file(argv[1], argv[3]);
	sysio::buffer ib{budget};
	const sysio::got g = sysio::hold(ib, in, len, !named);
	// A stream that outgrows the budget goes on in an unnamed temporary
	// file, read as a measured input past the budget from then on. One
	// that no such file can take stays unmeasured, and is refused below.
	if (g == sysio::got::no_memory && len < 0) {
		if (sysio::spill(ib, in, max_length + 1, len) == sysio::got::short_read)
			exit_fail(msg_read);
		if (len > max_length)
			exit_fail(msg_too_long);
	}
	const bool direct = g == sysio::got::no_memory && len >= 0 && !named;
	if (g == sysio::got::no_memory && !direct)
		exit_fail(msg_memory);
	if (g == sysio::got::short_read)
		exit_fail(msg_read);

	const bool held = !direct;
	if (held) {
		std::fclose(in);
		// What was read is the stream, measured or not.
		len = static_cast<std::int64_t>(ib.size);
		if (len > max_length)
			exit_fail(msg_too_long);
	}

	// One file under both names would keep only the right channel, and
	// emptying it would lose what it held: refuse before either is opened.
	if (sysio::same_file(argv[2], argv[3]))
		exit_fail(msg_create_right);

	std::FILE *lo = sysio::open_output(argv[2]);
	if (lo == nullptr)
		exit_fail(msg_create_left);

	// A right name that named nothing above may name the new left file.
	std::FILE *ro = sysio::open_output(argv[3]);
	if (ro == nullptr || sysio::same_file(argv[2], argv[3]))
		exit_fail(msg_create_right);

	// Single precision on purpose: channel files already made from
	// streams have exactly this length.
	const float half = static_cast<float>(len) / 2.0f;
	const auto hlen = static_cast<std::int64_t>(std::ceil(half));
	const auto pairs = static_cast<std::uint64_t>(len / pair_size);
	const auto pad = static_cast<std::size_t>(hlen - len / pair_size * block_size);

	const sysio::source stream =
		held ? sysio::source{ib.data, nullptr} : sysio::source{nullptr, in};
	sysio::put p = sysio::write_channel(lo, stream, 0, pairs, pad);
	if (p == sysio::put::read_failed)
		exit_fail(msg_read);
	if (p == sysio::put::write_failed)
		exit_fail(msg_write_left);

	p = sysio::write_channel(ro, stream, 1, pairs, pad);
	if (p == sysio::put::read_failed)
		exit_fail(msg_read);
	if (p == sysio::put::write_failed)
		exit_fail(msg_write_right);

	if (!held)
		std::fclose(in);
	if (std::fclose(lo) != 0)
		exit_fail(msg_close_left);
	if (std::fclose(ro) != 0)
		exit_fail(msg_close_right);

	std::printf(done, block_size);
	return stdout_status();
}
