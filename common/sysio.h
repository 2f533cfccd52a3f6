// The calls where speed or the platform matters: starting safely, opening
// and measuring files, a memory budget, holding an input, and writing an
// output as a gather of blocks, from memory or straight from the inputs.
//
// Shared by every platform: budget.cpp (memory_budget), hold.cpp (hold)
// and write.cpp (write_split, write_interleaved). Each platform's folder
// has the rest, chosen by CMake: posix/ (start.cpp; files.cpp: the opens,
// length, same_file) with linux/ on Linux; stdio/ (files.cpp) for the
// portable build; windows/ (files.cpp) with stdio/'s engine on Windows.
#ifndef SYSIO_H
#define SYSIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio {

// Part of an output as it is handed to the system's write: where its
// bytes are, and how many.
struct piece {
	const void *at;
	std::size_t len;
};

// Memory of the program's own, grown as a stream is read into it, never
// past limit, and given back as the outputs are written. Taken apart
// (parlow's input), each pair's left block goes to data and its right
// block to right, so that each channel is one run, written and given back
// in whole steps; each half then has room for half of cap.
struct buffer {
	std::uint64_t limit = ~std::uint64_t{0};
	unsigned char *data = nullptr;
	std::size_t size = 0; // bytes read into it
	std::size_t cap = 0;  // bytes of the stream it has room for
	int over = -1;        // a byte read past limit, which showed a stream goes on
	bool apart = false;
	unsigned char *right = nullptr;
	std::size_t halves[2] = {0, 0}; // taken apart: bytes obtained for data, right
};

// An input file mapped read-only where the system keeps it. Only the
// kernel reads these bytes, as an output is written: a file cut short
// under the run then fails that write, where a load by the program would
// raise a signal. So a view gives out pieces to write, never its bytes.
class view {
      public:
	view() = default;
	view(const void *base, std::uint64_t size) : base_(base), size_(size)
	{
	}
	piece at(std::uint64_t offset, std::size_t n) const
	{
		return {static_cast<const unsigned char *>(base_) + offset, n};
	}
	std::uint64_t size() const
	{
		return size_;
	}

      private:
	const void *base_ = nullptr;
	std::uint64_t size_ = 0;
};

// How hold() keeps an input.
enum class held_as {
	buffer,  // read into the program's memory
	mapping, // mapped read-only and read in whole
	file,    // past the budget: read from its file as the outputs are written
	spilled, // a stream past the budget, moved to an unnamed temporary
		 // file and read from there as the outputs are written
};

// What the change rule compares of an input file: its size, times and
// link count, noted on the open file as it is measured, and noted again
// after its read step and, where its bytes are still read from the file,
// after the last write. Any difference is a change. fd (or path, where a
// build can only ask by name) is what the input is noted by again.
struct stamp {
	bool noted = false; // a file; a stream has nothing to compare
	int fd = -1;
	const char *path = nullptr;
	std::int64_t size = 0;
	std::int64_t modified_s = 0;
	long modified_ns = 0;
	std::int64_t changed_s = 0;
	long changed_ns = 0;
	std::uint64_t links = 0;
};

// An input as held: the member that `how` names is the one in use. The
// file is open only where the input is read as the outputs are written.
struct input {
	held_as how = held_as::buffer;
	std::uint64_t length = 0; // bytes taken
	buffer bytes;
	view mapping;
	std::FILE *file = nullptr;
	stamp noted;
};

// Lengths that are no length: an input to be read to its end instead, and
// one that cannot even be read from its start.
constexpr std::int64_t unmeasured = -1;
constexpr std::int64_t unreadable = -2;

// What an input is, and how it may be held: filled field by field.
struct terms {
	std::int64_t length = unmeasured; // as measured, unmeasured (a stream) or unreadable
	std::int64_t take = -1;           // bytes to take from its start, or < 0: all of them
	std::uint64_t memory = 0;         // the most it may be held in
	bool named = false;               // an output names it: only a buffer keeps it safe
	bool may_defer = false;           // past memory, it may be read as the outputs are written
	std::uint64_t spill_most = 0;     // the most a stream's temporary file takes
	bool apart = false;               // a buffer taken apart into its channels as it is read
	// The input written beside this one, held first: the writer takes
	// both from memory, or both from their files, so this one follows it.
	const input *beside = nullptr;
};

// How holding an input, or one way of it, went: the engines' answer.
enum class result {
	held,
	no_room,       // past memory, or not held this way, and no other way to take it
	read_failed,   // the input failed, or ended before take bytes
	no_spill_file, // a stream past memory, and no temporary file to take it
	spill_full,    // the temporary file took no more
};

// How a step of a program went, for its messages: done, no room for an
// input, or what failed: an input (parlow's, or kestry's left or right),
// or an output (parlow's left or right, or kestry's). A write of one
// output tells first_output for its own failure, and which input failed
// where one is read as it is written.
enum class outcome { done, no_room, first_input, second_input, first_output, second_output };

// Call first. Keeps descriptors 0 to 2 taken, by something that cannot be
// opened as data, so that no file opened later becomes standard output.
// Makes a write past a file size limit, or into a pipe with no reader,
// fail as a write instead of killing the process. On Windows, turns the
// arguments into UTF-8 from the wide command line, so that names in any
// script can be opened.
void start(int argc, char **argv);

// Opens an input for byte-exact reading. A directory, which some systems
// let one open, counts as a file that cannot be opened.
std::FILE *open_input(const char *path);

// Creates or empties an output for byte-exact writing.
std::FILE *open_output(const char *path);

// The length of f, opened from path, found by seeking to its end and
// back, with what the change rule compares of it noted in in first, so
// that no change after the length was found can pass unseen. Or
// unmeasured, f at its start, where the input is to be read to its end
// instead: it cannot be measured (a pipe, a terminal), or it is a
// regular file that measures 0 yet holds bytes, as under /proc. Or
// unreadable, where f cannot be put back at its start.
std::int64_t measure(std::FILE *f, const char *path, input &in);

// True where path names what this process's standard output is: the same
// regular file, pipe, FIFO or terminal, under any name (/dev/stdout,
// /dev/fd/1, the file it is redirected to). Other devices are not.
bool names_stdout(const char *path);

// True when a and b name one existing regular file, or one block device,
// under any names.
bool same_file(const char *a, const char *b);

// The size of the regular file or block device at path, or -1 for
// anything else (nothing is opened but a block device, read-only). An
// output of an input's very size may be that input under a name that
// same_file cannot match: an overlay, a FUSE mirror, a loop device.
std::int64_t size_of(const char *path);

// True where a and b exist on one device (one mounted file system). The
// names that same_file cannot match each sit on another device than the
// file. False where the system cannot tell.
bool same_device(const char *a, const char *b);

// True where output may be input (opened from input_path, length bytes as
// measured) under another name: one file under both, or an output of the
// input's very size on another device.
bool may_name(const char *output, const char *input_path, std::int64_t length);

// True where an input read from its file as the outputs are written, or
// mapped, is still as it was measured; any other input was compared as
// its read step ended, and holds what it was then.
bool unchanged(const input &in);

// The most memory that inputs may be held in: half the physical memory or
// what is available now, whichever is less, lowered by an address-space
// limit and a control group's memory limit, and by DCS_MEMORY (bytes, or
// with a suffix K, M or G in either case) where it is set lower.
std::uint64_t memory_budget();

// Decides once how the input f is held, and holds it so; length is then
// the bytes taken. Within memory: mapped where no output names it and it
// is kept as read (impl::kept_as_read), else in a buffer. Past it, where
// it may be deferred: such a file is read from f as the outputs are
// written; a stream, or a file that nothing keeps as read (a writer has it
// open, a recording, a file on FUSE, an overlay or a network share), is
// copied to a temporary file first and read from there. f is closed once
// the input is held in memory, else by the write. A change of the file
// during its read step is its read failure (first_input), as is a failed
// read; anything else is no_room. On failure nothing has been written
// anywhere but to a temporary file, which is gone.
outcome hold(std::FILE *f, const terms &t, input &in, std::uint64_t &length);

// Writes the left (block 0) and the right (block 1) of each of the first
// `pairs` pairs of an interleaved stream to lo and ro, each followed by
// pad_len zero bytes. The end states are those of writing the left whole
// and then the right: a failure on the left leaves the right empty, one on
// the right leaves the left complete. An input read from its file is read
// once for both where both outputs are files on disks that show room for
// both, else once for each. The input's file is closed after.
outcome write_split(std::FILE *lo, std::FILE *ro, const input &stream, std::uint64_t pairs,
		    std::size_t pad_len);

// Writes `pairs` pairs, left block k then right block k, then fill_len
// bytes of fill, a block of 16384 bytes that repeats as needed. The
// inputs' files are closed after.
outcome write_interleaved(std::FILE *f, const input &left, const input &right, std::uint64_t pairs,
			  const unsigned char *fill, std::size_t fill_len);

} // namespace sysio

#endif
