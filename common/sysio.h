// The calls where speed or the platform matters: starting safely, opening
// and measuring files, a memory budget, big buffers, holding a whole
// input, and writing an output as a gather of blocks, from memory or
// straight from the input files. Each platform has its own files, chosen
// by CMake: on POSIX files_posix.cpp, budget_posix.cpp, memory_posix.cpp
// and copy_posix.cpp; or the plain standard C++ of sysio_std.cpp with
// files_std.cpp, or with files_win.cpp on Windows.
#ifndef SYSIO_H
#define SYSIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio {

// A byte buffer that only grows, never past limit. Its memory is left to
// process exit.
struct buffer {
	std::uint64_t limit = ~std::uint64_t{0};
	unsigned char *data = nullptr;
	std::size_t size = 0; // bytes read into it
	std::size_t cap = 0;  // bytes obtained
	int over = -1;        // a byte read past limit, which showed a stream goes on
};

// Where an output's blocks come from: an input held in memory, or the
// input file itself, read block by block as the output is written.
struct source {
	const unsigned char *data = nullptr;
	std::FILE *file = nullptr;
};

// How writing an output went. A read fails where a file read as the output
// is written ends early or errs: the first source, or the second (right).
enum class put { done, read_failed, right_read_failed, write_failed };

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
// back; or -1 where the input is to be read to its end instead: it cannot
// be measured (a pipe, a socket, a terminal), or it is a regular file
// that measures 0 yet holds bytes, as under /proc.
std::int64_t length(std::FILE *f, const char *path);

// True when a and b name one existing regular file, or one block device,
// under any names.
bool same_file(const char *a, const char *b);

// The most memory that inputs may be held in: half the physical memory or
// what is available now, whichever is less, lowered by an address-space
// limit and a control group's memory limit, and by DCS_MEMORY (bytes, or
// with a suffix K, M or G) where it is set lower.
std::uint64_t memory_budget();

// Makes room for at least n bytes and keeps what b holds; false past
// b.limit or when the system refuses. n = 0 always succeeds.
bool reserve(buffer &b, std::uint64_t n);

enum class got { all, short_read, no_memory };

// Moves the stream f, refused by b, to an unnamed temporary file in TMPDIR
// (or /tmp): what b holds, then the rest of f, up to most bytes in all,
// the rest of f left unread. Gives b's memory back and closes f. f is then
// the file, at its start, and len its length. no_memory where the file
// cannot be made or cannot hold the stream (nothing is left of it), and
// where the platform has no such files; short_read where f fails.
got spill(buffer &b, std::FILE *&f, std::uint64_t most, std::int64_t &len);

// Reads exactly n bytes of f into b from offset 0 (bytes after them are
// not taken), or all of f where n < 0. b.size is the count read.
got fill(buffer &b, std::FILE *f, std::int64_t n);

// As fill, but where may_map, a regular file of n bytes within b.limit is
// held where the system already keeps it, in the page cache: mapped
// read-only and read in whole now, its read errors found here. Its bytes
// are only ever read by the kernel, as an output is written, so a file
// cut short later makes that write fail as a read instead of raising a
// signal. No private memory; b.data points at the mapping.
got hold(buffer &b, std::FILE *f, std::int64_t n, bool may_map);

// Writes block `channel` (0 left, 1 right) of each of the first `pairs`
// pairs of an interleaved stream, then pad_len zero bytes.
put write_channel(std::FILE *f, source stream, int channel, std::uint64_t pairs,
		  std::size_t pad_len);

// Writes `pairs` pairs, left block k then right block k, then fill_len
// bytes of fill, a block of block_size bytes that repeats as needed.
put write_interleaved(std::FILE *f, source left, source right, std::uint64_t pairs,
		      const unsigned char *fill, std::size_t fill_len);

} // namespace sysio

#endif
