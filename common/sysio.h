// What the programs ask of the shared layer (the engines' calls are in platform.h).
#ifndef SYSIO_H
#define SYSIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio {

// Bytes handed to a write.
struct piece {
	const void *at;
	std::size_t len;
};

// A stream read into the program's memory, up to limit. Taken apart (parlow's input), left blocks
// go to data, right ones to right: each channel one run, written and given back in whole steps.
struct buffer {
	std::uint64_t limit = ~std::uint64_t{0};
	unsigned char *data = nullptr;
	std::size_t size = 0; // bytes read into it
	std::size_t cap = 0;  // bytes of the stream it has room for
	int over = -1;        // a byte read past limit: the stream goes on
	bool apart = false;
	unsigned char *right = nullptr;
	std::size_t halves[2] = {0, 0}; // bytes taken for data, right (data alone if not apart)
};

// A file mapped read-only, whose bytes only the kernel reads, as an output is written: a file cut
// short then fails the write, where a load would raise a signal. So a view gives pieces, not bytes.
class view {
      public:
	view() = default;
	view(const void *base, std::uint64_t /* size */) : base_(base)
	{
	}
	piece at(std::uint64_t offset, std::size_t n) const
	{
		return {static_cast<const unsigned char *>(base_) + offset, n};
	}

      private:
	const void *base_ = nullptr;
};

enum class held_as {
	buffer,  // read into the program's memory
	mapping, // mapped and read in whole
	file,    // read from its own file as the outputs are written
	spilled, // a stream moved to a temporary file, read from there
};

// What the change rule compares of an input file, noted as measured and again after the read step
// (and the last write, where read from its own file): any difference is a change.
struct stamp {
	bool noted = false; // a file; a stream has nothing to compare
	int fd = -1;        // what it is noted again by, or
	const char *path = nullptr;
	std::int64_t size = 0;
	std::int64_t modified_s = 0;
	long modified_ns = 0;
	std::int64_t changed_s = 0;
	long changed_ns = 0;
	std::uint64_t links = 0;
	bool in_memory = false; // on a tmpfs or ramfs
	bool watched = false;   // no writer now, and every write shows in the above
};

// An input as held: `how` names the member in use; file, its own or a temporary, if read from.
struct input {
	held_as how = held_as::buffer;
	std::uint64_t length = 0;
	buffer bytes;
	view mapping;
	std::FILE *file = nullptr;
	stamp noted;
};

// Lengths that are none: a stream, read to its end instead, and an input unreadable from its start.
constexpr std::int64_t unmeasured = -1;
constexpr std::int64_t unreadable = -2;

// What an input is, and how it may be held: filled field by field.
struct terms {
	std::int64_t measured = unmeasured; // or unreadable
	std::int64_t take = -1;             // bytes from its start, < 0: all
	std::uint64_t memory = 0;           // the most it may be held in
	bool named = false;                 // an output names it: only a buffer is safe
	bool may_defer = false;             // past memory, read as the outputs are written
	std::uint64_t spill_most = ~std::uint64_t{0}; // the most a stream's temporary file takes
	bool apart = false;                           // a buffer taken apart into its channels
	// The input held first, written beside this one: both come from memory, or both from files.
	const input *beside = nullptr;
};

// How a step went, for the programs' messages: which input or output failed, in argument order.
enum class outcome { done, no_room, first_input, second_input, first_output, second_output };

void start(int argc, char **argv);
std::FILE *open_input(const char *path);
std::FILE *open_output(const char *path);

// f's length by seeking, unmeasured (a stream, or a file of size 0 that holds bytes, as under
// /proc) or unreadable; what the change rule compares noted first.
std::int64_t measure(std::FILE *f, const char *path, input &in);

// True when a and b name one regular file or one block device, or, with b standard_output, where a
// is this process's standard output under any name (a file, a pipe or a terminal).
bool same_file(const char *a, const char *b);
constexpr const char *standard_output = nullptr;
// A regular file's or block device's size, else -1.
std::int64_t size_of(const char *path);
// True where output may be input: one file, or length bytes on another device (an overlay, FUSE).
bool may_name(const char *output, const char *input_path, std::int64_t length);

// The most inputs may be held in: what the system gives, lowered by DCS_MEMORY (bytes, K, M or G).
std::uint64_t memory_budget();
// What is left below limit once used and the headroom (an eighth, at least 64 MiB) are taken.
std::uint64_t left_below(std::uint64_t limit, std::uint64_t used);

// Decides how f is held and holds it, length the bytes taken; on failure only a spill was written.
outcome hold(std::FILE *f, const terms &t, input &in, std::int64_t &length);

// True where an input read from its own file is still as measured.
bool unchanged(const input &in);

// Each pair's left (block 0) to lo, right (block 1) to ro, each then pad_len zeros; ends as if the
// left were written whole, then the right. The input's files closed after.
outcome write_split(std::FILE *lo, std::FILE *ro, const char *lname, const char *rname,
		    const input &stream, std::uint64_t pairs, std::size_t pad_len);

// `pairs` pairs, left block then right, then fill_len bytes of fill, repeated; inputs closed after.
outcome write_interleaved(std::FILE *f, const input &left, const input &right, std::uint64_t pairs,
			  const unsigned char *fill, std::size_t fill_len);

} // namespace sysio

#endif
