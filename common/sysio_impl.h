// What each platform's file gives the shared logic of sysio.cpp.
#ifndef SYSIO_IMPL_H
#define SYSIO_IMPL_H

#include "sysio.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio::impl {

// Memory for n bytes that keeps the first oldn bytes of old (nullptr:
// none yet), or nullptr if refused. New room holds no promised value.
void *grow(void *old, std::size_t oldn, std::size_t n);

// n rounded up to what the system hands out anyway.
std::size_t round_up(std::size_t n);

// One call's worth of reading: a count, 0 at the end, -1 on error.
long long read_some(std::FILE *f, unsigned char *p, std::size_t n);

// What the system can give: the budget before DCS_MEMORY.
std::uint64_t system_budget();

// Puts f at byte pos from its start (files_std.cpp, files_win.cpp).
bool seek(std::FILE *f, std::uint64_t pos);

// An output as segments: first `blocks` data blocks, block i coming from
// source from(i) at offset at(i), then pad_len bytes cut from pad, one
// block that repeats. The sources are in memory (src) or files (file).
struct gather {
	const unsigned char *src[2];
	std::FILE *file[2];
	unsigned nsrc;
	std::size_t offset;
	std::size_t stride;
	std::uint64_t blocks;
	const unsigned char *pad;
	std::size_t pad_len;

	unsigned from(std::uint64_t i) const
	{
		return static_cast<unsigned>(i % nsrc);
	}
	std::uint64_t at(std::uint64_t i) const
	{
		return offset + i / nsrc * stride;
	}
	std::uint64_t segments() const;
	void segment(std::uint64_t i, const unsigned char *&p, std::size_t &n) const;
};

// Writes every segment of g from memory to f, carrying on after a short
// write. A read fails where a mapped input can no longer be read.
put write_gather(std::FILE *f, const gather &g);

enum class mapped { done, read_failed, unavailable };

// Maps the first n bytes of the regular file f read-only and has the
// kernel read them in: read_failed where it cannot, unavailable where the
// system maps no such file or cannot populate a mapping.
mapped map_file(std::FILE *f, std::size_t n, unsigned char *&data);

// Writes the data blocks of g to f from its files, reading each block as
// it is written; the padding is left to write_gather.
put copy_gather(std::FILE *f, const gather &g);

} // namespace sysio::impl

#endif
