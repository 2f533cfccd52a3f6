// What each engine gives the shared code, in this order: posix.cpp with
// linux.cpp or bsd.cpp, stdio.cpp (plain standard C++), windows.cpp.
#ifndef PLATFORM_H
#define PLATFORM_H

#include "sysio.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sysio::sys {

// How a call went: a full disk or spent quota is no_room; unreadable mapped input, bad_input.
enum class went { ok, no_room, bad_input, failed };

// Where read bytes go.
struct place {
	unsigned char *at;
	std::size_t len;
};

// What a path names. same: other names it too (one regular file or block device), or with other
// nullptr, it is stdout (the same regular file, pipe or terminal). size: a file's or disk's, or -1.
struct found {
	bool regular = false;
	bool same = false;
	bool same_device = false; // false where the system cannot tell
	std::int64_t size = -1;
};

// The most memory the system can give (asked only with_most), and the
// room it and the control groups leave now, less the headroom below each.
struct memory {
	std::uint64_t most = ~std::uint64_t{0};
	std::uint64_t room = ~std::uint64_t{0};
};

// A mapped range of a file: its bytes, and what give_back takes back.
struct window {
	view bytes;
	void *base = nullptr;
	std::size_t len = 0;
};

// A terminal: columns (0: none, or in the background); whether it takes ECMA-48 and reflows.
struct screen {
	int columns = 0;
	bool controls = false;
	bool reflows = false;
};

// Keeps descriptors 0 to 2 taken, failed writes for SIGPIPE and SIGXFSZ; arguments as UTF-8.
void start(int argc, char **argv);
// An input (no directory), an output (created or emptied), or, path nullptr, a private temporary.
std::FILE *open_file(const char *path, bool output);
// The length by seeking, unmeasured (a stream, its pipe made 1 MiB) or unreadable.
std::int64_t measure(std::FILE *f, const char *path);
// What path names, beside other (nullptr: standard output).
found look_up(const char *path, const char *other);
// The memory of the moment; the most only with_most, which costs more to ask.
memory memory_now(bool with_most);
// At least n bytes keeping oldn of old, n rounded up; n 0 frees old. nullptr if refused.
void *take_memory(void *old, std::size_t oldn, std::size_t &n);
// The whole pages of [p, p + n) returned to the system now, where it can.
void give_back(void *p, std::size_t n);
// The change rule's state of the file f (nullptr: s's again) into s; with keep, if watched.
bool snapshot(std::FILE *f, const char *path, stamp &s, bool keep);
// Maps size bytes of f at offset; read_in: privately, read in now, the progress moving.
went map_range(std::FILE *f, std::uint64_t offset, std::size_t size, bool read_in, window &w);
// Reads into the k places where f stands, or into v[0] at offset >= 0: a count, 0 at the end, -1.
long long read_at(std::FILE *f, std::int64_t offset, const place *v, int k);
// Writes the k pieces whole; done counts the pieces written.
went write_pieces(std::FILE *f, const piece *v, int k, int &done);
// The terminal that f is, as this process may write to it now.
screen terminal_of(std::FILE *f);
// SIGINT and SIGTERM write the *n bytes at text to standard error, then end the process.
void erase_on_interrupt(const char *text, const volatile std::sig_atomic_t *n);

} // namespace sysio::sys

#endif
