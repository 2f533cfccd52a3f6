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

// Marks the output bytes that no whole pair covers.
constexpr unsigned char fill_byte = 8;

int main(int argc, char *argv[])
{
	sysio::start(argc, argv);

	if (argc != 4) {
		std::fputs(usage, stdout);
		return stdout_status();
	}

	const std::uint64_t budget = sysio::memory_budget();

	std::FILE *lf = sysio::open_input(argv[1]);
	if (lf == nullptr)
		exit_fail(msg_open_left);

	// -1: read to its end below. The left length rules both inputs.
	std::int64_t len = sysio::length(lf, argv[1]);

	// Both inputs held within the budget, half each: where the output does
	// not name it, an input file is held in the page cache, which costs no
	// private memory; else in a buffer. Past the budget, measured inputs
	// that the output does not name are read block by block as the output
	// is written instead.
	const bool left_named = sysio::same_file(argv[1], argv[3]);
	const bool right_named = sysio::same_file(argv[2], argv[3]);
	sysio::buffer lb{budget / 2};
	sysio::buffer rb{budget / 2};

	const sysio::got lg = sysio::hold(lb, lf, len, !left_named);
	// A left stream that outgrows its share goes on in an unnamed
	// temporary file, read past the budget from then on, where the output
	// names neither input. One that no such file can take stays
	// unmeasured, and is refused below.
	if (lg == sysio::got::no_memory && len < 0 && !right_named &&
	    sysio::spill(lb, lf, ~std::uint64_t{0}, len) == sysio::got::short_read)
		exit_fail(msg_read_left);
	const bool direct = lg == sysio::got::no_memory && len >= 0 && !left_named && !right_named;
	if (lg == sysio::got::no_memory && !direct)
		exit_fail(msg_memory_left);
	if (lg == sysio::got::short_read)
		exit_fail(msg_read_left);

	const bool held = !direct;
	if (held) {
		std::fclose(lf);
		len = static_cast<std::int64_t>(lb.size);
	}

	std::FILE *rf = sysio::open_input(argv[2]);
	if (rf == nullptr)
		exit_fail(msg_open_right);

	// Only the first len bytes. A right file too short is found by its
	// measure, before anything is touched; a stream, by reading it.
	const std::int64_t rlen = sysio::length(rf, argv[2]);
	if (rlen >= 0 && rlen < len)
		exit_fail(msg_read_right);
	if (held) {
		const sysio::got rg = sysio::hold(rb, rf, len, !right_named && rlen >= 0);
		if (rg == sysio::got::no_memory)
			exit_fail(msg_memory_right);
		if (rg == sysio::got::short_read)
			exit_fail(msg_read_right);
		std::fclose(rf);
	}
	// A right stream, to be read as the output is written, has its first
	// len bytes moved to an unnamed temporary file first.
	if (!held && rlen < 0) {
		std::int64_t moved = 0;
		const sysio::got s = sysio::spill(rb, rf, static_cast<std::uint64_t>(len), moved);
		if (s == sysio::got::no_memory)
			exit_fail(msg_memory_right);
		if (s == sysio::got::short_read || moved < len)
			exit_fail(msg_read_right);
	}

	// The output is the least multiple of block_size not below 2 * len:
	// the whole pairs, then up to two blocks of fill.
	const auto pairs = static_cast<std::uint64_t>(len) / block_size;
	const std::uint64_t out_len =
		(2 * static_cast<std::uint64_t>(len) + block_size - 1) / block_size * block_size;
	unsigned char fill[block_size];
	std::memset(fill, fill_byte, sizeof fill);

	std::FILE *out = sysio::open_output(argv[3]);
	if (out == nullptr)
		exit_fail(msg_create);

	const sysio::source left =
		held ? sysio::source{lb.data, nullptr} : sysio::source{nullptr, lf};
	const sysio::source right =
		held ? sysio::source{rb.data, nullptr} : sysio::source{nullptr, rf};
	const sysio::put p =
		sysio::write_interleaved(out, left, right, pairs, fill,
					 static_cast<std::size_t>(out_len - pairs * pair_size));
	if (p == sysio::put::read_failed)
		exit_fail(msg_read_left);
	if (p == sysio::put::right_read_failed)
		exit_fail(msg_read_right);
	if (p == sysio::put::write_failed)
		exit_fail(msg_write);

	if (!held) {
		std::fclose(lf);
		std::fclose(rf);
	}

	if (std::fclose(out) != 0)
		exit_fail(msg_close);

	std::fputs(done, stdout);
	return stdout_status();
}
