// What each platform's folder gives the shared code of budget.cpp,
// hold.cpp and write.cpp.
#ifndef PLATFORM_H
#define PLATFORM_H

#include "sysio.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio::impl {

// Memory for at least n bytes that keeps the first oldn bytes of old
// (nullptr: none yet), n then rounded up to what the system hands out
// anyway; or nullptr if refused. New room holds no promised value.
void *grow(void *old, std::size_t oldn, std::size_t &n);

// Gives back what grow obtained, n bytes at p.
void release(void *p, std::size_t n);

// One call's worth of reading: a count, 0 at the end, -1 on error.
long long read_some(std::FILE *f, unsigned char *p, std::size_t n);

// Where bytes read go: len bytes at at.
struct place {
	unsigned char *at;
	std::size_t len;
};

// One call's worth of reading into the k places at v, in turn: a count, 0
// at the end, -1 on error. One readv on POSIX; elsewhere the first place.
long long read_into(std::FILE *f, const place *v, int k);

// Gives the whole pages of the n bytes at p, memory of grow's that the
// program has no more use for, back to the system now, where it can take
// them back from the middle of a buffer; elsewhere nothing.
void give_back(void *p, std::size_t n);

// The bytes of the stream in b from at on, up to end, that lie next to
// each other: to the end of their block where b is taken apart.
piece run_of(const buffer &b, std::uint64_t at, std::uint64_t end);

// Gives back all the memory b holds, and empties it.
void let_go(buffer &b);

// What is left below a memory limit once used bytes, and the headroom kept
// free below every limit (an eighth of it, at least 64 MiB), are taken.
std::uint64_t left_below(std::uint64_t limit, std::uint64_t used);

// Memory as the system tells it now: the most it can give (the budget
// before DCS_MEMORY), and the room that the system and the control groups
// leave, less the headroom kept below each limit: asked again before a
// buffer grows, since other runs may share the limit.
struct memory {
	std::uint64_t most;
	std::uint64_t room;
};
memory memory_now();

// The length of f, opened from path, by seeking: what measure gives.
// Where f is a pipe whose size can be set, it is made 1 MiB large, the
// most that any process may ask by default, so that its writer and this
// process wake each other once a MiB, not once every 64 KiB.
std::int64_t length(std::FILE *f, const char *path);

// Notes in s what the change rule compares of the input f, opened from
// path, asked afresh where a file system caches it (FUSE), and keeps in s
// what notes it again once f is closed; nothing of a stream. With f
// nullptr, notes again what s was noted of. False where nothing is noted.
bool note(std::FILE *f, const char *path, stamp &s);

// True where the input file f may be read from its own file after its
// read step (mapped, or as the outputs are written), the stamp s telling
// any write since: no process has it open for writing now, and its file
// system shows every write in its size and times. Holds up no writer.
// The portable build, which has no temporary file to copy to, reads
// every file so, and has only the stamp.
bool kept_as_read(std::FILE *f, stamp &s);

// Maps the first n bytes of the regular file f read-only and has the
// kernel read them in: held; read_failed where it cannot; no_room where
// the system maps no such file or cannot read a mapping in (then nothing
// is held so).
result map_file(std::FILE *f, std::size_t n, view &v);

// Moves the stream f, refused by b, to an unnamed temporary file: what b
// holds, then the rest of f, up to most bytes in all, the rest of f left
// unread. Gives b's memory back. On success f is closed and replaced by
// the file, at its start, and len is its length.
result spill(buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len);

// An output as segments: first `blocks` data blocks, block i coming from
// source from(i) at offset at(i), then pad_len bytes cut from pad, one
// block that repeats.
struct gather {
	const input *src[2];
	unsigned nsrc;
	std::uint64_t offset; // into a file, past 4 GiB on 32-bit systems too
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
	std::FILE *file(std::uint64_t i) const
	{
		return src[from(i)]->file;
	}
	std::uint64_t segments() const;
	piece segment(std::uint64_t i) const;
};

// A window of an input file mapped read-only for the kernel to read from:
// bytes [offset, offset + size) of the file as view, and what to unmap.
struct window {
	view bytes;
	void *base = nullptr;
	std::size_t len = 0;
};

// A run of a file's bytes.
struct span {
	std::uint64_t offset;
	std::size_t size;
};

// Maps the bytes s of f into w; false where the system maps no such file
// (then nothing is mapped).
bool map_window(std::FILE *f, span s, window &w);
void unmap_window(window &w);

// The columns of the terminal that f is, where this process may write to
// it now: 0 where f is no terminal, or the process runs in the background
// (a write might stop it, or land in another program's screen).
int terminal_columns(std::FILE *f);

// What standard error's terminal takes, and does to a line that a
// narrowing leaves as wide as itself or wider: text only (carriage returns
// and spaces); or ECMA-48's erase in line and cursor up too, with the line
// cut at the new width, or reflowed onto more rows (known by the
// environment: tmux, VTE).
enum class terminal { text, cuts, reflows };
terminal terminal_kind();

// From now on, SIGINT and SIGTERM first write the *n bytes at text to
// standard error, then end the process as they would have. The text is a
// carriage return, spaces and a carriage return: as many spaces as the
// line may take columns, or where the terminal takes controls, as many as
// it surely takes; with controls, the rows that they fill at the width of
// the moment are erased instead.
void erase_on_interrupt(const char *text, const volatile std::sig_atomic_t *n);

// The bytes that writes to the output f may still take on its disk, as
// the system counts them for this user; 0 where f is no regular file, or
// where the system cannot tell.
std::uint64_t free_space(std::FILE *f);

// Cuts the output f back to n bytes.
void cut(std::FILE *f, std::uint64_t n);

// Writes every segment of g from memory to f, carrying on after a short
// write. An input fails where a mapped one can no longer be read; the
// output with no_room where its disk is full or its owner's quota spent
// (the POSIX engines tell it, the others never), else first_output.
outcome write_gather(std::FILE *f, const gather &g);

// Writes the data blocks of g to f from its files, reading each block as
// it is written; the padding is left to write_gather.
outcome copy_gather(std::FILE *f, const gather &g);

} // namespace sysio::impl

#endif
