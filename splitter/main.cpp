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

// What each outcome of a step says.
static const char *message(sysio::outcome o)
{
	switch (o) {
	case sysio::outcome::no_room:
		return msg_memory;
	case sysio::outcome::first_output:
		return msg_write_left;
	case sysio::outcome::second_output:
		return msg_write_right;
	default: // the input failed
		return msg_read;
	}
}

int main(int argc, char *argv[])
{
	// Beyond this the single-precision half length can fall short of
	// the whole pairs, and blocks would be lost.
	constexpr std::int64_t max_length = (std::int64_t{1} << 39) - 1;

	// 1. Three paths, or the usage line.
	sysio::start(argc, argv);
	if (argc != 4) {
		std::fputs(usage, stdout);
		return stdout_status();
	}
	const std::uint64_t budget = sysio::memory_budget();
	sysio::progress::name(argv[1]);

	// 2. Open the input.
	std::FILE *in = sysio::open_input(argv[1]);
	if (in == nullptr)
		exit_fail(msg_open);

	// 3. Measure it; -1: a stream, read to its end.
	sysio::input src;
	const std::int64_t len = sysio::measure(in, argv[1], src);
	if (len > max_length)
		exit_fail(msg_too_long);

	// 4. Hold it; an output that may name it would empty it first, so
	// then only a buffer will do.
	const bool named =
		sysio::may_name(argv[2], argv[1], len) || sysio::may_name(argv[3], argv[1], len);
	sysio::terms terms;
	terms.measured = len;
	terms.take = len;
	terms.memory = budget;
	terms.named = named;
	terms.may_defer = !named;
	terms.spill_most = max_length + 1;
	terms.apart = true;
	std::int64_t length = 0;
	const sysio::outcome held = sysio::hold(in, terms, src, length);
	if (held != sysio::outcome::done)
		exit_fail(message(held));

	// 5. What was read is the stream, measured or not.
	if (length > max_length)
		exit_fail(msg_too_long);

	// 6. Still as it was read, before anything is touched.
	if (!sysio::unchanged(src))
		exit_fail(msg_read);

	// 7. The program's own standard output under another name would
	// get the closing line among the channel's bytes.
	if (sysio::same_file(argv[2], sysio::standard_output))
		exit_fail(msg_create_left);

	// 8. Likewise the right; and one file under both names would keep
	// only the right channel, and emptying it would lose what it held:
	// refuse before either is opened.
	if (sysio::same_file(argv[3], sysio::standard_output) || sysio::same_file(argv[2], argv[3]))
		exit_fail(msg_create_right);

	// 9. Create the left output.
	std::FILE *lo = sysio::open_output(argv[2]);
	if (lo == nullptr)
		exit_fail(msg_create_left);

	// 10. Create the right output; a right name that named nothing above
	// may name the new left file.
	std::FILE *ro = sysio::open_output(argv[3]);
	if (ro == nullptr || sysio::same_file(argv[2], argv[3]))
		exit_fail(msg_create_right);

	// 11. The half length, in single precision on purpose: channel files
	// already made from streams have exactly this length.
	const auto hlen = static_cast<std::int64_t>(std::ceil(static_cast<float>(length) / 2.0f));
	const auto pairs = static_cast<std::uint64_t>(length / pair_size);
	const auto pad = static_cast<std::size_t>(hlen - length / pair_size * block_size);

	// 12. Write both channels; a changed input is its failed read.
	const sysio::outcome w = sysio::write_split(lo, ro, argv[2], argv[3], src, pairs, pad);
	if (w != sysio::outcome::done)
		exit_fail(message(w));

	// 13. Close the outputs.
	if (std::fclose(lo) != 0)
		exit_fail(msg_close_left);
	if (std::fclose(ro) != 0)
		exit_fail(msg_close_right);

	// 14. The closing line, where the progress line was.
	sysio::progress::clear();
	std::printf(done, block_size);
	return stdout_status();
}
