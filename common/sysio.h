// The few calls where speed needs the platform: big zero-filled buffers,
// reading a whole input, and writing an output as a gather of blocks.
// SYSIO_PORTABLE selects plain standard C++ throughout.
#ifndef SYSIO_H
#define SYSIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio {

// A byte buffer that only grows. Its memory is left to process exit.
struct buffer {
	unsigned char *data = nullptr;
	std::size_t size = 0; // bytes read into it
	std::size_t cap = 0;  // bytes obtained
};

// Keeps descriptors 0 to 2 taken, so that no file opened later becomes
// standard output and receives the messages. One that was closed stays
// unwritable.
void hold_std_streams();

// Opens an input for byte-exact reading ("rb"). A directory, which some
// systems let one open, counts as a file that cannot be opened.
std::FILE *open_input(const char *path);

// The length found by seeking to the end (and back), or -1 where seeking
// cannot tell, as on a pipe.
std::int64_t length(std::FILE *f);

// Makes room for at least n bytes and keeps what b holds. A buffer's
// first room arrives zero-filled. n = 0 always succeeds.
bool reserve(buffer &b, std::uint64_t n);

enum class got { all, short_read, no_memory };

// Reads the input into b from offset 0: n bytes, or to its end where n < 0.
// With to_end set, an input that turns out longer than n is read to its
// end too. b.size is then the length actually read.
got fill(buffer &b, std::FILE *f, std::int64_t n, bool to_end);

// Writes count rounds to f, round k being block k of each of the nsrc
// sources in turn (block k of source s starts at src[s] + offset +
// k * stride), then pad_len bytes cut from pad, a block of block_size
// bytes. False if any of it failed to reach the file.
bool write_blocks(std::FILE *f, const unsigned char *const *src, int nsrc,
		  std::size_t offset, std::size_t stride, std::uint64_t count,
		  const unsigned char *pad, std::size_t pad_len);

} // namespace sysio

#endif
