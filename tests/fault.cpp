// Preloaded into the programs under test to make chosen calls fail or come
// up short. A plan names a call by what it does to which file, not by its
// place in the run, so that a change in how the programs call the system
// leaves every plan aimed where it was.
//
// FAULT_PLAN="item[,item...]", each item one of
//   EVENT:FILE[@OFFSET[+LENGTH]]:KIND   a call on a file
//   EVENT[#N]:KIND   a call on anonymous memory: each one, or the nth
// FILE is the file's name without its folders, as the link of its
// descriptor in /proc/self/fd ends or as it is opened. Some names stand
// for files that have none: "stdin" is the pipe on descriptor 0 (opened
// again as /dev/stdin too), "stdout" the pipe on descriptor 1, "tmpfile" an
// unnamed temporary file (opened with O_TMPFILE, or one whose name is
// gone), "tmpfile2" the second such file of the run, "tmpfile3" the third.
// OFFSET is a byte count, with K, M or G for 2^10, 2^20 or 2^30; 0 where
// it is left out. LENGTH, for read fail only, makes the bytes
// [OFFSET, OFFSET + LENGTH) the ones that fail, a bad stretch of a disk:
// a call that starts past them goes on.
//
// Events, and the calls they stand for:
//   open      fopen, open ("tmpfile" for O_TMPFILE, whatever the folder), and
//             mkstemp and mkostemp ("tmpfile" too: a file named only to be
//             unlinked at once)
//   read      read, readv, pread, fread, and splice from the file; at the offset
//             the call names, else the descriptor's or stream's position
//             (a pipe's: the bytes taken from it so far). Also the kernel's
//             reads of a read-only mapping of the file as writev copies
//             from it, at the file offsets of the pieces (fail, eof only)
//   write     writev, fwrite, and splice to the file; at the output's
//             position (a pipe's: the bytes put into it so far)
//   seek      lseek of the file, as when it is measured
//   map       mmap of the file, over the file bytes it maps
//   populate  madvise MADV_POPULATE_READ over a mapping of the file, over
//             the file bytes it covers
//   flush     fflush of a stream on the file
//   close     fclose of a stream on the file
//   anon      mmap of anonymous memory, a buffer (N counts these)
//   remap     mremap, a buffer grown (N counts these)
// Kinds. A read or write covers the bytes [position, position + count):
//   fail     one that starts before OFFSET and runs past it stops there,
//            one at or past OFFSET fails with EIO; a map or populate that
//            reaches OFFSET, and any other call, fails with its own error:
//            open EACCES; seek ESPIPE, a file that cannot be measured; map,
//            anon and remap ENOMEM; populate EFAULT, a file that cannot be
//            read; flush ENOSPC; close EIO, once the file is closed.
//            (read) A writev whose pieces read mapped bytes of the file
//            that reach OFFSET writes the bytes before OFFSET and returns
//            their count; one whose first piece starts at or past OFFSET
//            fails with EFAULT, as the kernel's write from a mapped page
//            that cannot be read does
//   full     (write) as fail, but ENOSPC: the disk is full at OFFSET
//   eof      (read) as fail, but at or past OFFSET the file ends (0); a
//            writev from a mapping past OFFSET fails with EFAULT, as from
//            a file cut short
//   short    one that runs past OFFSET stops there; the next goes on
//   unsupported  (read, write) a splice that reaches OFFSET gets EINVAL,
//            as from a file system without splice; (populate) EINVAL, a
//            kernel that knows no such advice; (open) EOPNOTSUPP, a file
//            system that has no unnamed files, for O_TMPFILE only, so
//            that a named file is made there; (seek) EOVERFLOW, a
//            length that does not fit the build's offsets
//   again    (read, write) a non-blocking splice that reaches OFFSET gets
//            EAGAIN, as a pipe that is full
//   grow     (read) once, before the first read that reaches OFFSET, the
//            file grows by 100000 bytes, as a recording still being
//            written grows after it was measured
//   cut=NAME (write) once, before the first write that reaches OFFSET,
//            the file NAME is cut down to one block (16384 bytes), as by
//            someone truncating an input under the run
//   stop     (read, write, seek, populate) once, before the first such
//            call that reaches OFFSET, the process stops itself (SIGSTOP),
//            as a run stopped there (Ctrl-Z) while another process acts;
//            the call goes on once it is continued. After a short item in
//            the plan it sees a call as that item cut it: "read:in@1M:short,
//            read:in@1M:stop" stops a read part way, at 1M
// "Reaches OFFSET": covers a byte at or past it. Nothing is seen before
// the first fopen, the programs' first step on their arguments, so that
// what a start does (a sanitizer runtime, the memory budget's reads) is
// neither logged nor counted.
//
// FAULT_LOG, if set, names a file that gets a line for each call seen
// ("read in@0+65541", "map in@0+65541", "open l", "anon 1") and one each
// time an item acts ("fired read:in@0:fail"), so that a test can see that
// its plan hit.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
// Built without large-file redirection whatever the build asks for: the
// plain calls and their 64-bit twins (pread64, mmap64, lseek64, open64,
// fopen64) are each caught by name, so that programs built with
// _FILE_OFFSET_BITS=64 on a 32-bit system are caught too; its own positions
// and cuts are 64-bit (lseek64, ftello64, truncate64).
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

template <typename F> F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

enum event {
	ev_open,
	ev_read,
	ev_write,
	ev_seek,
	ev_map,
	ev_populate,
	ev_flush,
	ev_close,
	ev_anon,
	ev_remap
};
const char *const event_names[] = {"open",     "read",  "write", "seek", "map",
				   "populate", "flush", "close", "anon", "remap"};

enum kind { k_fail, k_full, k_eof, k_short, k_unsupported, k_again, k_grow, k_cut, k_stop };
const char *const kind_names[] = {"fail",  "full", "eof", "short", "unsupported",
				  "again", "grow", "cut", "stop"};

constexpr unsigned bit(kind k)
{
	return 1u << k;
}

// The kinds each event takes.
const unsigned allowed[] = {
	bit(k_fail) | bit(k_unsupported),
	bit(k_fail) | bit(k_eof) | bit(k_short) | bit(k_unsupported) | bit(k_again) | bit(k_grow) |
		bit(k_stop),
	bit(k_fail) | bit(k_full) | bit(k_short) | bit(k_unsupported) | bit(k_again) | bit(k_cut) |
		bit(k_stop),
	bit(k_fail) | bit(k_unsupported) | bit(k_stop),
	bit(k_fail),
	bit(k_fail) | bit(k_unsupported) | bit(k_stop),
	bit(k_fail),
	bit(k_fail),
	bit(k_fail),
	bit(k_fail),
};

struct item {
	char text[128];
	event ev;
	kind how;
	char file[256];
	long long offset;
	long long stretch; // read fail: the bytes from offset that fail; 0: all
	long nth;          // anon, remap: 0 for each one
	char cut[256];
	bool done; // grow, cut and stop act once
};

item plan[16];
int plan_len = -1; // until the plan is read

bool armed = false;
long anon_calls = 0, remap_calls = 0;

__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...)
{
	const char *path = getenv("FAULT_LOG");
	if (path == nullptr)
		return;
	static auto real_open = next<int (*)(const char *, int, ...)>("open");
	const int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	char line[512];
	va_list ap;
	va_start(ap, format);
	const int len = vsnprintf(line, sizeof line - 1, format, ap);
	va_end(ap);
	if (len > 0) {
		const size_t n = static_cast<size_t>(len) < sizeof line - 1
					 ? static_cast<size_t>(len)
					 : sizeof line - 2;
		line[n] = '\n';
		(void)write(fd, line, n + 1);
	}
	close(fd);
}

[[noreturn]] void bad_plan(const char *text)
{
	char line[256];
	const int len = snprintf(line, sizeof line, "fault: cannot read plan item \"%s\"\n", text);
	if (len > 0)
		(void)write(2, line,
			    static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len)
								   : sizeof line - 1);
	_exit(125);
}

// s into out, a string of size bytes, cut short where it is longer.
void set_text(char *out, size_t size, const char *s)
{
	const size_t n = strnlen(s, size - 1);
	memcpy(out, s, n);
	out[n] = '\0';
}

bool parse_count(const char *&p, long long &n)
{
	char *end;
	n = strtoll(p, &end, 10);
	if (end == p || n < 0)
		return false;
	const int shift = *end == 'K' ? 10 : *end == 'M' ? 20 : *end == 'G' ? 30 : 0;
	if (shift != 0)
		end++;
	n <<= shift;
	p = end;
	return true;
}

// Copies the n bytes at p into out, a string of size bytes.
bool copy_word(const char *p, size_t n, char *out, size_t size)
{
	if (n == 0 || n >= size)
		return false;
	memcpy(out, p, n);
	out[n] = '\0';
	return true;
}

bool parse_item(const char *text, item &it)
{
	it = item{};
	set_text(it.text, sizeof it.text, text);
	const char *p = text;
	size_t n = strcspn(p, ":#");
	bool known = false;
	for (int e = 0; e <= ev_remap; e++)
		if (strlen(event_names[e]) == n && strncmp(p, event_names[e], n) == 0) {
			it.ev = static_cast<event>(e);
			known = true;
		}
	if (!known)
		return false;
	p += n;
	if (it.ev < ev_anon) {
		if (*p++ != ':')
			return false;
		n = strcspn(p, "@:");
		if (!copy_word(p, n, it.file, sizeof it.file))
			return false;
		p += n;
		if (*p == '@' && !parse_count(++p, it.offset))
			return false;
		if (*p == '+' && (!parse_count(++p, it.stretch) || it.stretch == 0))
			return false;
	} else if (*p == '#') {
		long long nth;
		if (!parse_count(++p, nth) || nth < 1)
			return false;
		it.nth = static_cast<long>(nth);
	}
	if (*p++ != ':')
		return false;
	n = strcspn(p, "=");
	known = false;
	for (int k = 0; k <= k_stop; k++)
		if (strlen(kind_names[k]) == n && strncmp(p, kind_names[k], n) == 0) {
			it.how = static_cast<kind>(k);
			known = true;
		}
	if (!known || (allowed[it.ev] & bit(it.how)) == 0 ||
	    (it.stretch > 0 && (it.ev != ev_read || it.how != k_fail)))
		return false;
	p += n;
	if (it.how == k_cut)
		return *p == '=' && copy_word(p + 1, strlen(p + 1), it.cut, sizeof it.cut);
	return *p == '\0';
}

void read_plan()
{
	plan_len = 0;
	const char *text = getenv("FAULT_PLAN");
	if (text == nullptr)
		return;
	char buf[1024];
	set_text(buf, sizeof buf, text);
	for (char *save = nullptr, *one = strtok_r(buf, ",", &save); one != nullptr;
	     one = strtok_r(nullptr, ",", &save)) {
		if (plan_len == sizeof plan / sizeof plan[0] || !parse_item(one, plan[plan_len]))
			bad_plan(one);
		plan_len++;
	}
}

// What a plan calls the file open on a descriptor, and where that stands.
struct file_ref {
	char link[4096]; // where /proc/self/fd points
	const char *name;
	long long pos; // -1: no position of its own (a pipe)
};

void link_of(int fd, char *out, size_t size)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(path, out, size - 1);
	out[n > 0 ? n : 0] = '\0';
}

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

// The name of the unnamed file on fd: by the order in which the run's
// unnamed files were first seen.
const char *unnamed_name(int fd)
{
	static const char *const names[] = {"tmpfile", "tmpfile2", "tmpfile3"};
	static struct {
		dev_t dev;
		ino64_t ino;
	} seen[3];
	static unsigned nseen = 0;
	struct stat64 st;
	if (fstat64(fd, &st) != 0)
		return names[0];
	unsigned i = 0;
	while (i < nseen && (seen[i].dev != st.st_dev || seen[i].ino != st.st_ino))
		i++;
	if (i == nseen && nseen < 3)
		seen[nseen++] = {st.st_dev, st.st_ino};
	return names[i < 3 ? i : 2];
}

void describe(int fd, file_ref &f)
{
	link_of(fd, f.link, sizeof f.link);
	static const char gone[] = " (deleted)";
	const size_t len = strlen(f.link), gone_len = sizeof gone - 1;
	const char *name = base_name(f.link);
	if (len >= gone_len && strcmp(f.link + len - gone_len, gone) == 0) {
		name = unnamed_name(fd);
	} else if (f.link[0] != '/' && f.link[0] != '\0') { // a pipe or a socket
		char other[4096];
		name = f.link;
		for (int std = 1; std >= 0; std--) {
			link_of(std, other, sizeof other);
			if (strcmp(other, f.link) == 0)
				name = std == 0 ? "stdin" : "stdout";
		}
	}
	f.name = name;
	static auto real_lseek = next<off64_t (*)(int, off64_t, int)>("lseek64");
	f.pos = real_lseek(fd, 0, SEEK_CUR);
}

// Bytes taken from (0) and put into (1) each pipe so far.
struct pipe_count {
	char link[64];
	long long moved[2];
};
pipe_count pipes[16];

long long &moved(const file_ref &f, int way)
{
	static long long spare[2];
	for (auto &p : pipes) {
		if (p.link[0] == '\0')
			set_text(p.link, sizeof p.link, f.link);
		if (strcmp(p.link, f.link) == 0)
			return p.moved[way];
	}
	return spare[way];
}

long long position(const file_ref &f, int way)
{
	return f.pos >= 0 ? f.pos : moved(f, way);
}

void count(const file_ref &f, int way, long long n)
{
	if (f.pos < 0 && n > 0)
		moved(f, way) += n;
}

// Paths as they were opened, so that cut can find a file by its name.
struct opened {
	char name[256];
	char path[4096];
};
opened paths[32];
int paths_next = 0;

void remember(const char *path)
{
	// Not the system's own files, which a run reads often (its memory
	// budget, again as it grows a buffer): they would crowd the inputs out.
	if (strncmp(path, "/proc/", 6) == 0 || strncmp(path, "/sys/", 5) == 0)
		return;
	opened &o = paths[paths_next++ % 32];
	set_text(o.name, sizeof o.name, base_name(path));
	set_text(o.path, sizeof o.path, path);
}

void cut_file(const char *name)
{
	for (int i = paths_next - 1; i >= 0 && i >= paths_next - 32; i--)
		if (strcmp(paths[i % 32].name, name) == 0) {
			(void)truncate64(paths[i % 32].path, 16384);
			return;
		}
	log_line("no file %s was opened to cut", name);
}

// Appends 100000 bytes of 'G' to the file open on fd.
void append_to(int fd)
{
	static auto real_open = next<int (*)(const char *, int, ...)>("open");
	char path[64];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const int w = real_open(path, O_WRONLY | O_APPEND);
	if (w < 0)
		return;
	char more[10000];
	memset(more, 'G', sizeof more);
	for (int i = 0; i < 10; i++)
		(void)write(w, more, sizeof more);
	close(w);
}

// Read-only mappings of files while they are mapped, so that populate
// knows which file an address is of, and writev which bytes of which file
// a piece is.
struct mapping {
	const char *start; // nullptr: a free slot
	size_t len;
	long long offset; // of the file, at start
	char name[256];
};
mapping maps[64];

// Forgets the mappings that [p, p + len) overlaps, unmapped.
void map_gone(const void *p, size_t len)
{
	const char *a = static_cast<const char *>(p);
	for (mapping &m : maps)
		if (m.start != nullptr && m.start < a + len && a < m.start + m.len)
			m.start = nullptr;
}

// A new mapping takes the place of whatever was mapped there.
void map_made(const void *p, size_t len, long long offset, const char *name)
{
	map_gone(p, len);
	for (mapping &m : maps)
		if (m.start == nullptr) {
			m.start = static_cast<const char *>(p);
			m.len = len;
			m.offset = offset;
			set_text(m.name, sizeof m.name, name);
			return;
		}
	log_line("no room to record a mapping of %s", name);
}

const mapping *mapping_of(const void *addr)
{
	const char *a = static_cast<const char *>(addr);
	for (const mapping &m : maps)
		if (m.start != nullptr && a >= m.start && a < m.start + m.len)
			return &m;
	return nullptr;
}

struct call {
	event ev;
	const char *name = "";
	int fd = -1;
	long long pos = 0, len = 0;
	bool splice = false, nonblock = false;
	bool named = false; // an open of a temporary file that gets a name
	long nth = 0;
};

// What becomes of a call: refused by an item, or done for len bytes.
struct verdict {
	const item *refused;
	long long len;
};

void fired(const item &it)
{
	log_line("fired %s", it.text);
}

// A call from pos on reads past the item's bad stretch, where it has one.
bool past_stretch(const item &it, long long pos)
{
	return it.stretch > 0 && pos >= it.offset + it.stretch;
}

verdict decide(const call &c)
{
	const bool ranged =
		c.ev == ev_read || c.ev == ev_write || c.ev == ev_map || c.ev == ev_populate;
	if (ranged)
		log_line("%s %s@%lld+%lld", event_names[c.ev], c.name, c.pos, c.len);
	else if (c.ev >= ev_anon)
		log_line("%s %ld", event_names[c.ev], c.nth);
	else
		log_line("%s %s", event_names[c.ev], c.name);
	if (plan_len < 0)
		read_plan();
	verdict v{nullptr, c.len};
	for (int i = 0; i < plan_len; i++) {
		item &it = plan[i];
		if (it.ev != c.ev)
			continue;
		if (c.ev >= ev_anon) {
			if (it.nth == 0 || it.nth == c.nth) {
				fired(it);
				return {&it, 0};
			}
			continue;
		}
		if (strcmp(it.file, c.name) != 0)
			continue;
		const long long at = it.offset;
		const bool reaches = c.pos + c.len > at;
		if (it.how == k_stop) {
			// As cut short by the items before it.
			if (!it.done && (c.pos + v.len > at || !ranged)) {
				it.done = true;
				fired(it);
				raise(SIGSTOP);
			}
			continue;
		}
		if (c.ev != ev_read && c.ev != ev_write) {
			if (ranged && !reaches)
				continue;
			if (c.named && it.how == k_unsupported)
				continue;
			fired(it);
			return {&it, 0};
		}
		switch (it.how) {
		case k_fail:
		case k_full:
		case k_eof:
		case k_short:
			if (past_stretch(it, c.pos))
				break;
			if (c.pos < at && reaches) {
				if (at - c.pos < v.len) {
					v.len = at - c.pos;
					fired(it);
				}
			} else if (c.pos >= at && it.how != k_short) {
				fired(it);
				return {&it, 0};
			}
			break;
		case k_unsupported:
		case k_again:
			if (c.splice && reaches && (it.how == k_unsupported || c.nonblock)) {
				fired(it);
				return {&it, 0};
			}
			break;
		case k_stop: // taken above
			break;
		case k_grow:
		case k_cut:
			if (!it.done && reaches) {
				it.done = true;
				fired(it);
				if (it.how == k_grow)
					append_to(c.fd);
				else
					cut_file(it.cut);
			}
			break;
		}
	}
	return v;
}

// The bytes of a writev's pieces, in order, before the first one that a
// read item refuses where a piece is mapped from its file: the kernel
// copies from a mapping up to a page it cannot read, and fails at once
// where the first byte is one. Refused by nothing: the whole count.
verdict mapped_reads(const struct iovec *iov, int cnt)
{
	if (plan_len < 0)
		read_plan();
	long long done = 0;
	for (int i = 0; i < cnt; i++) {
		const auto n = static_cast<long long>(iov[i].iov_len);
		const mapping *m = mapping_of(iov[i].iov_base);
		const item *first = nullptr;
		long long before = n;
		for (int j = 0; m != nullptr && n > 0 && j < plan_len; j++) {
			const item &it = plan[j];
			if (it.ev != ev_read || (it.how != k_fail && it.how != k_eof) ||
			    strcmp(it.file, m->name) != 0)
				continue;
			const long long pos =
				m->offset + (static_cast<const char *>(iov[i].iov_base) - m->start);
			if (!past_stretch(it, pos) && pos + n > it.offset &&
			    it.offset - pos < before) {
				before = it.offset > pos ? it.offset - pos : 0;
				first = &it;
			}
		}
		if (first != nullptr)
			return {first, done + before};
		done += n;
	}
	return {nullptr, done};
}

// The error an item gives its call.
int error_of(const item &it)
{
	switch (it.ev) {
	case ev_open:
		return it.how == k_unsupported ? EOPNOTSUPP : EACCES;
	case ev_read:
	case ev_write:
		return it.how == k_full          ? ENOSPC
		       : it.how == k_unsupported ? EINVAL
		       : it.how == k_again       ? EAGAIN
						 : EIO;
	case ev_seek:
		return it.how == k_unsupported ? EOVERFLOW : ESPIPE;
	case ev_populate:
		return it.how == k_unsupported ? EINVAL : EFAULT;
	case ev_flush:
		return ENOSPC;
	case ev_close:
		return EIO;
	default:
		return ENOMEM;
	}
}

// A read or write refused: the end of a file, or -1 with the item's error.
ssize_t refuse(const item &it)
{
	if (it.how == k_eof)
		return 0;
	errno = error_of(it);
	return -1;
}

// A failed stdio call leaves the stream's error indicator set, as ferror
// reports it; an end leaves its end indicator, as feof does.
void set_flag(FILE *f, bool at_end)
{
#if defined(_IO_ERR_SEEN) && defined(_IO_EOF_SEEN)
	f->_flags |= at_end ? _IO_EOF_SEEN : _IO_ERR_SEEN;
#else
	(void)f, (void)at_end;
#endif
}

template <typename R> ssize_t do_read(R real, int fd, void *buf, size_t n)
{
	if (!armed)
		return real(fd, buf, n);
	file_ref f;
	describe(fd, f);
	call c{ev_read, f.name, fd, position(f, 0), static_cast<long long>(n)};
	const verdict v = decide(c);
	if (v.refused != nullptr)
		return refuse(*v.refused);
	const ssize_t r = real(fd, buf, static_cast<size_t>(v.len));
	count(f, 0, r);
	return r;
}

template <typename R, typename O> ssize_t do_pread(R real, int fd, void *buf, size_t n, O off)
{
	if (!armed)
		return real(fd, buf, n, off);
	file_ref f;
	describe(fd, f);
	call c{ev_read, f.name, fd, static_cast<long long>(off), static_cast<long long>(n)};
	const verdict v = decide(c);
	if (v.refused != nullptr)
		return refuse(*v.refused);
	return real(fd, buf, static_cast<size_t>(v.len), off);
}

template <typename R> FILE *do_fopen(R real, const char *path, const char *mode)
{
	armed = true;
	remember(path);
	call c{ev_open, base_name(path)};
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		errno = error_of(*v.refused);
		return nullptr;
	}
	return real(path, mode);
}

template <typename R> int do_open(R real, const char *path, int flags, mode_t mode)
{
	if (!armed)
		return real(path, flags, mode);
	const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
	if (!unnamed)
		remember(path);
	call c{ev_open, unnamed ? "tmpfile" : base_name(path)};
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		errno = error_of(*v.refused);
		return -1;
	}
	return real(path, flags, mode);
}

// A temporary file made under a name, to be unlinked at once.
template <typename R> int do_mkstemp(R real, char *tmpl, int flags)
{
	if (armed) {
		call c{ev_open, "tmpfile"};
		c.named = true;
		const verdict v = decide(c);
		if (v.refused != nullptr) {
			errno = error_of(*v.refused);
			return -1;
		}
	}
	return real(tmpl, flags);
}

mode_t mode_of(int flags, va_list ap)
{
	return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
		       ? static_cast<mode_t>(va_arg(ap, int))
		       : 0;
}

template <typename R, typename O> O do_lseek(R real, int fd, O off, int whence)
{
	if (armed) {
		file_ref f;
		describe(fd, f);
		call c{ev_seek, f.name};
		const verdict v = decide(c);
		if (v.refused != nullptr) {
			errno = error_of(*v.refused);
			return -1;
		}
	}
	return real(fd, off, whence);
}

template <typename R, typename O>
void *do_mmap(R real, void *addr, size_t len, int prot, int flags, int fd, O off)
{
	if (armed) {
		call c{ev_anon};
		file_ref f;
		if ((flags & MAP_ANONYMOUS) != 0) {
			c.nth = ++anon_calls;
		} else {
			describe(fd, f);
			c = call{ev_map, f.name, fd, static_cast<long long>(off),
				 static_cast<long long>(len)};
		}
		const verdict v = decide(c);
		if (v.refused != nullptr) {
			errno = error_of(*v.refused);
			return MAP_FAILED;
		}
		void *p = real(addr, len, prot, flags, fd, off);
		if (p != MAP_FAILED && c.ev == ev_map && (prot & PROT_WRITE) == 0)
			map_made(p, len, static_cast<long long>(off), f.name);
		return p;
	}
	return real(addr, len, prot, flags, fd, off);
}

// The first n bytes of the cnt pieces at iov, as pieces into part: their
// count.
int cut_pieces(const struct iovec *iov, int cnt, long long n, struct iovec *part, int most)
{
	int k = 0;
	for (long long left = n; k < cnt && k < most && left > 0; k++) {
		part[k] = iov[k];
		if (static_cast<long long>(part[k].iov_len) > left)
			part[k].iov_len = static_cast<size_t>(left);
		left -= static_cast<long long>(part[k].iov_len);
	}
	return k;
}

} // namespace

extern "C" {

ssize_t read(int fd, void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
	return do_read(real, fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
	return do_pread(real, fd, buf, n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t off)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
	return do_pread(real, fd, buf, n, off);
}

// Where the build fortifies calls with buffers of a known size.
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
	return n > buflen ? real(fd, buf, n, buflen) : read(fd, buf, n);
}

ssize_t __pread_chk(int fd, void *buf, size_t n, off_t off, size_t buflen)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, off_t, size_t)>("__pread_chk");
	return n > buflen ? real(fd, buf, n, off, buflen) : pread(fd, buf, n, off);
}

ssize_t __pread64_chk(int fd, void *buf, size_t n, off64_t off, size_t buflen)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, off64_t, size_t)>("__pread64_chk");
	return n > buflen ? real(fd, buf, n, off, buflen) : pread64(fd, buf, n, off);
}

ssize_t readv(int fd, const struct iovec *iov, int cnt)
{
	static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("readv");
	if (!armed)
		return real(fd, iov, cnt);
	long long total = 0;
	for (int i = 0; i < cnt; i++)
		total += static_cast<long long>(iov[i].iov_len);
	file_ref f;
	describe(fd, f);
	call c{ev_read, f.name, fd, position(f, 0), total};
	const verdict v = decide(c);
	if (v.refused != nullptr)
		return refuse(*v.refused);
	ssize_t r;
	if (v.len < total) {
		static struct iovec part[1024];
		r = real(fd, part, cut_pieces(iov, cnt, v.len, part, 1024));
	} else {
		r = real(fd, iov, cnt);
	}
	count(f, 0, r);
	return r;
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
	static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
	if (!armed)
		return real(fd, iov, cnt);
	long long total = 0;
	for (int i = 0; i < cnt; i++)
		total += static_cast<long long>(iov[i].iov_len);
	file_ref f;
	describe(fd, f);
	call c{ev_write, f.name, fd, position(f, 1), total};
	verdict v = decide(c);
	if (v.refused != nullptr)
		return refuse(*v.refused);
	const verdict from = mapped_reads(iov, cnt);
	if (from.refused != nullptr && from.len < v.len) {
		fired(*from.refused);
		if (from.len == 0) {
			errno = EFAULT;
			return -1;
		}
		v.len = from.len;
	}
	ssize_t r;
	if (v.len < total) {
		// The same pieces, cut at v.len bytes.
		static struct iovec part[1024];
		r = real(fd, part, cut_pieces(iov, cnt, v.len, part, 1024));
	} else {
		r = real(fd, iov, cnt);
	}
	count(f, 1, r);
	return r;
}

ssize_t splice(int in, loff_t *off_in, int out, loff_t *off_out, size_t n, unsigned flags)
{
	static auto real =
		next<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>("splice");
	if (!armed)
		return real(in, off_in, out, off_out, n, flags);
	file_ref from, to;
	describe(in, from);
	describe(out, to);
	const bool nonblock = (flags & SPLICE_F_NONBLOCK) != 0;
	const auto len = static_cast<long long>(n);
	call r{ev_read, from.name, in,      off_in != nullptr ? *off_in : position(from, 0),
	       len,     true,      nonblock};
	const verdict vr = decide(r);
	if (vr.refused != nullptr)
		return refuse(*vr.refused);
	call w{ev_write, to.name, out,     off_out != nullptr ? *off_out : position(to, 1),
	       len,      true,    nonblock};
	const verdict vw = decide(w);
	if (vw.refused != nullptr)
		return refuse(*vw.refused);
	const long long want = vr.len < vw.len ? vr.len : vw.len;
	const ssize_t got = real(in, off_in, out, off_out, static_cast<size_t>(want), flags);
	if (off_in == nullptr)
		count(from, 0, got);
	if (off_out == nullptr)
		count(to, 1, got);
	return got;
}

off_t lseek(int fd, off_t off, int whence)
{
	static auto real = next<off_t (*)(int, off_t, int)>("lseek");
	return do_lseek(real, fd, off, whence);
}

off64_t lseek64(int fd, off64_t off, int whence)
{
	static auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
	return do_lseek(real, fd, off, whence);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	static auto real = next<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
	return do_mmap(real, addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	static auto real = next<void *(*)(void *, size_t, int, int, int, off64_t)>("mmap64");
	return do_mmap(real, addr, len, prot, flags, fd, off);
}

int madvise(void *addr, size_t len, int advice)
{
	static auto real = next<int (*)(void *, size_t, int)>("madvise");
	if (!armed || advice != MADV_POPULATE_READ)
		return real(addr, len, advice);
	const mapping *m = mapping_of(addr);
	call c{ev_populate, m != nullptr ? m->name : ""};
	if (m != nullptr) {
		c.pos = m->offset + (static_cast<const char *>(addr) - m->start);
		c.len = static_cast<long long>(len);
	}
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		errno = error_of(*v.refused);
		return -1;
	}
	return real(addr, len, advice);
}

int munmap(void *addr, size_t len)
{
	static auto real = next<int (*)(void *, size_t)>("munmap");
	const int r = real(addr, len);
	if (r == 0)
		map_gone(addr, len);
	return r;
}

void *mremap(void *old, size_t oldn, size_t n, int flags, ...)
{
	static auto real = next<void *(*)(void *, size_t, size_t, int, ...)>("mremap");
	void *fixed = nullptr;
	if ((flags & MREMAP_FIXED) != 0) {
		va_list ap;
		va_start(ap, flags);
		fixed = va_arg(ap, void *);
		va_end(ap);
	}
	if (armed) {
		call c{ev_remap};
		c.nth = ++remap_calls;
		const verdict v = decide(c);
		if (v.refused != nullptr) {
			errno = error_of(*v.refused);
			return MAP_FAILED;
		}
	}
	return (flags & MREMAP_FIXED) != 0 ? real(old, oldn, n, flags, fixed)
					   : real(old, oldn, n, flags);
}

int open(const char *path, int flags, ...)
{
	static auto real = next<int (*)(const char *, int, ...)>("open");
	va_list ap;
	va_start(ap, flags);
	const mode_t mode = mode_of(flags, ap);
	va_end(ap);
	return do_open(real, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	static auto real = next<int (*)(const char *, int, ...)>("open64");
	va_list ap;
	va_start(ap, flags);
	const mode_t mode = mode_of(flags, ap);
	va_end(ap);
	return do_open(real, path, flags, mode);
}

int mkstemp(char *tmpl)
{
	static auto real = next<int (*)(char *)>("mkstemp");
	return do_mkstemp([](char *t, int) { return real(t); }, tmpl, 0);
}

int mkstemp64(char *tmpl)
{
	static auto real = next<int (*)(char *)>("mkstemp64");
	return do_mkstemp([](char *t, int) { return real(t); }, tmpl, 0);
}

int mkostemp(char *tmpl, int flags)
{
	static auto real = next<int (*)(char *, int)>("mkostemp");
	return do_mkstemp(real, tmpl, flags);
}

int mkostemp64(char *tmpl, int flags)
{
	static auto real = next<int (*)(char *, int)>("mkostemp64");
	return do_mkstemp(real, tmpl, flags);
}

FILE *fopen(const char *path, const char *mode)
{
	static auto real = next<FILE *(*)(const char *, const char *)>("fopen");
	return do_fopen(real, path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
	static auto real = next<FILE *(*)(const char *, const char *)>("fopen64");
	return do_fopen(real, path, mode);
}

int fclose(FILE *f)
{
	static auto real = next<int (*)(FILE *)>("fclose");
	if (!armed)
		return real(f);
	file_ref ref;
	describe(fileno(f), ref);
	call c{ev_close, ref.name};
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		real(f);
		errno = error_of(*v.refused);
		return EOF;
	}
	return real(f);
}

int fflush(FILE *f)
{
	static auto real = next<int (*)(FILE *)>("fflush");
	if (!armed || f == nullptr)
		return real(f);
	file_ref ref;
	describe(fileno(f), ref);
	call c{ev_flush, ref.name};
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		errno = error_of(*v.refused);
		return EOF;
	}
	return real(f);
}

size_t fread(void *p, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
	if (!armed || size == 0)
		return real(p, size, n, f);
	file_ref ref;
	describe(fileno(f), ref);
	const long long at = ftello64(f);
	call c{ev_read, ref.name, fileno(f), at >= 0 ? at : moved(ref, 0),
	       static_cast<long long>(size * n)};
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		const bool at_end = v.refused->how == k_eof;
		set_flag(f, at_end);
		if (!at_end)
			errno = error_of(*v.refused);
		return 0;
	}
	const size_t got = real(p, size, static_cast<size_t>(v.len) / size, f);
	if (at < 0)
		moved(ref, 0) += static_cast<long long>(got * size);
	return got;
}

size_t __fread_chk(void *p, size_t plen, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(void *, size_t, size_t, size_t, FILE *)>("__fread_chk");
	return size != 0 && n > plen / size ? real(p, plen, size, n, f) : fread(p, size, n, f);
}

size_t fwrite(const void *p, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
	if (!armed || size == 0)
		return real(p, size, n, f);
	file_ref ref;
	describe(fileno(f), ref);
	const long long at = ftello64(f);
	call c{ev_write, ref.name, fileno(f), at >= 0 ? at : moved(ref, 1),
	       static_cast<long long>(size * n)};
	const verdict v = decide(c);
	if (v.refused != nullptr) {
		set_flag(f, false);
		errno = error_of(*v.refused);
		return 0;
	}
	const size_t done = real(p, size, static_cast<size_t>(v.len) / size, f);
	if (at < 0)
		moved(ref, 1) += static_cast<long long>(done * size);
	return done;
}

} // extern "C"
