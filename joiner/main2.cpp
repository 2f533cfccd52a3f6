// kestry: puts a left and a right channel file together into one
// interleaved stream.
#include "layout.h"
#include "sysio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Scripts match these bytes exactly: "alocating" and "Erro" are the
// program's own spellings and stay.
constexpr char usage[] = "kestry left.dcs right.dcs output.dcs";
constexpr char msg_open_left[] = "Error opening left channel file.";
constexpr char msg_memory_left[] = "Error alocating buffer for left channel file.";
constexpr char msg_memory_right[] = "Error alocating buffer for right channel file.";
constexpr char msg_read_left[] = "Error reading left channel file.";
constexpr char msg_open_right[] = "Error opening right channel file.";
constexpr char msg_read_right[] = "Error reading right channel file.";
constexpr char msg_create[] = "Erro creating output file.";
constexpr char msg_write[] = "Error writing on output file.";
constexpr char msg_close[] = "Error closing output file.";
constexpr char done[] = "Done.";

constexpr unsigned char fill_byte = 8; // marks the output bytes that no whole pair covers

// What holding the left (or the right) input says where it fails.
static const char *hold_message(sysio::outcome o, bool right)
{
	if (o == sysio::outcome::no_room)
		return right ? msg_memory_right : msg_memory_left;
	return right ? msg_read_right : msg_read_left;
}

// What writing the output says where it fails.
static const char *write_message(sysio::outcome o)
{
	switch (o) {
	case sysio::outcome::first_input:
		return msg_read_left;
	case sysio::outcome::second_input:
		return msg_read_right;
	default: // the output failed
		return msg_write;
	}
}

int main(int argc, char *argv[])
{
	// 1. Three paths, or the usage line.
	sysio::start(argc, argv);
	if (argc != 4) {
		std::fputs(usage, stdout);
		return stdout_status();
	}
	const std::uint64_t budget = sysio::memory_budget();
	sysio::progress::name(argv[1]);

	// 2. Open the left input.
	std::FILE *lf = sysio::open_input(argv[1]);
	if (lf == nullptr)
		exit_fail(msg_open_left);

	// 3. Measure it; -1: a stream. The left length rules both inputs.
	sysio::input left;
	const std::int64_t llen = sysio::measure(lf, argv[1], left);

	// 4. Hold the left in half the budget, else read as the output is
	// written. Then the right is too, so the output, which empties what
	// it names, must name neither.
	const bool left_named = sysio::may_name(argv[3], argv[1], llen);
	const bool right_named = sysio::may_name(argv[3], argv[2], sysio::size_of(argv[2]));
	sysio::terms lterms;
	lterms.measured = llen;
	lterms.take = llen;
	lterms.memory = budget / 2;
	lterms.named = left_named;
	lterms.may_defer = !left_named && !right_named;
	std::int64_t len = 0;
	const sysio::outcome lr = sysio::hold(lf, lterms, left, len);
	if (lr != sysio::outcome::done)
		exit_fail(hold_message(lr, false));

	// 5. Open the right input.
	sysio::progress::name(argv[2]);
	std::FILE *rf = sysio::open_input(argv[2]);
	if (rf == nullptr)
		exit_fail(msg_open_right);

	// 6. A right file shorter than len is found by its measure, before
	// anything is touched; a stream, by reading it.
	sysio::input right;
	const std::int64_t rlen = sysio::measure(rf, argv[2], right);
	if (rlen >= 0 && rlen < len)
		exit_fail(msg_read_right);

	// 7. Hold its first len bytes as the left is held, in the other half.
	sysio::terms rterms = lterms;
	rterms.measured = rlen;
	rterms.take = len;
	rterms.named = right_named;
	rterms.beside = &left;
	std::int64_t rtaken = 0;
	const sysio::outcome rr = sysio::hold(rf, rterms, right, rtaken);
	if (rr != sysio::outcome::done)
		exit_fail(hold_message(rr, true));

	// 8. The output is the least multiple of block_size not below 2 * len:
	// the whole pairs, then up to two blocks of fill.
	const auto pairs = static_cast<std::uint64_t>(len) / block_size;
	const auto fill_len = static_cast<std::size_t>((2 * (len % block_size) + block_size - 1) /
						       block_size * block_size);
	unsigned char fill[block_size];
	std::memset(fill, fill_byte, sizeof fill);

	// 9. Both still as they were read, before anything is touched.
	if (!sysio::unchanged(left))
		exit_fail(msg_read_left);
	if (!sysio::unchanged(right))
		exit_fail(msg_read_right);

	// 10. The program's own standard output under another name would get
	// the closing line among the stream's bytes.
	if (sysio::same_file(argv[3], sysio::standard_output))
		exit_fail(msg_create);

	// 11. Create the output.
	sysio::progress::name(argv[1], argv[2]);
	std::FILE *out = sysio::open_output(argv[3]);
	if (out == nullptr)
		exit_fail(msg_create);

	// 12. Write it: an input changed since it was read is its failed read.
	const sysio::outcome w = sysio::write_interleaved(out, left, right, pairs, fill, fill_len);
	if (w != sysio::outcome::done)
		exit_fail(write_message(w));

	// 13. Close the output.
	if (std::fclose(out) != 0)
		exit_fail(msg_close);

	// 14. The closing line, where the progress line was.
	sysio::progress::clear();
	std::fputs(done, stdout);
	return stdout_status();
}
