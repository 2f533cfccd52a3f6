// Preloaded into the programs under test to make one chosen call fail or
// come up short. FAULT="call:n:kind[,call:n:kind...]": the nth call (from
// 1) to call misbehaves as kind says:
//   fail   returns the call's error value (errno EIO, ENOSPC or ENOMEM)
//   short  does only part of the work: one byte of a read or splice, half a
//          writev
//   eof    (read) reports the end of the input
//   einval (splice) refuses as a file system without splice does
//   again  (splice) finds no room, as in a pipe that is full
//   grow   (read) first appends bytes to the file being read, as a
//          recording still being written would grow after its measure
//   cut    (writev) first cuts the file mapped last down to one block, as
//          someone truncating an input under the run would
// madvise counts only the calls that read a mapping in; its fail is the
// EFAULT of a file that cannot be read, its einval that of a kernel that
// knows no such advice. tmpfile counts only the opens of unnamed files;
// its fail is EACCES, its einval the EOPNOTSUPP of a file system that has
// no such files.
// Each call that happened is logged in FAULT_LOG, if set, as "call n"
// lines, so that a test can see that the call it aims at is really made.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum kind { none, fail, part, eof, grow, einval, again, cut };

const struct {
	const char *name;
	kind how;
} kinds[] = {{"fail", fail},     {"short", part},  {"eof", eof}, {"grow", grow},
	     {"einval", einval}, {"again", again}, {"cut", cut}};

struct counter {
	const char *name;
	long calls;
};

counter counters[] = {{"read", 0},   {"writev", 0},  {"mmap", 0},   {"mremap", 0}, {"fopen", 0},
		      {"fclose", 0}, {"fwrite", 0},  {"fread", 0},  {"fflush", 0}, {"splice", 0},
		      {"pread", 0},  {"madvise", 0}, {"tmpfile", 0}};

void log_call(const char *name, long n)
{
	const char *path = getenv("FAULT_LOG");
	if (path == nullptr)
		return;
	static int (*real_open)(const char *, int, ...) =
		reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
	int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return;
	char line[64];
	int len = snprintf(line, sizeof line, "%s %ld\n", name, n);
	static ssize_t (*real_write)(int, const void *, size_t) =
		reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
	if (len > 0)
		(void)real_write(fd, line, static_cast<size_t>(len));
	close(fd);
}

// Counts this call and says how it is to go. Counting starts at the first
// fopen, the programs' first step, so that calls made while the process
// starts (by a sanitizer runtime, say) do not shift the numbers.
kind check(const char *name)
{
	static bool armed = false;
	if (strcmp(name, "fopen") == 0)
		armed = true;
	if (!armed)
		return none;
	long n = 0;
	for (auto &c : counters)
		if (strcmp(c.name, name) == 0)
			n = ++c.calls;
	log_call(name, n);
	const char *spec = getenv("FAULT");
	if (spec == nullptr)
		return none;
	char buf[256];
	snprintf(buf, sizeof buf, "%s", spec);
	for (char *save = nullptr, *item = strtok_r(buf, ",", &save); item != nullptr;
	     item = strtok_r(nullptr, ",", &save)) {
		char call[32], how[16];
		long nth;
		if (sscanf(item, "%31[^:]:%ld:%15s", call, &nth, how) != 3)
			continue;
		if (strcmp(call, name) != 0 || nth != n)
			continue;
		for (const auto &k : kinds)
			if (strcmp(how, k.name) == 0)
				return k.how;
	}
	return none;
}

// A failed stdio call leaves the stream's error indicator set, as ferror
// reports it.
void set_error(FILE *f)
{
#ifdef _IO_ERR_SEEN
	f->_flags |= _IO_ERR_SEEN;
#else
	(void)f;
#endif
}

template <typename F> F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Appends 100000 bytes of 'G' to the file open on fd.
void append_to(int fd)
{
	static auto real_open = next<int (*)(const char *, int, ...)>("open");
	static auto real_write = next<ssize_t (*)(int, const void *, size_t)>("write");
	char path[64];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	int w = real_open(path, O_WRONLY | O_APPEND);
	if (w < 0)
		return;
	char more[10000];
	memset(more, 'G', sizeof more);
	for (int i = 0; i < 10; i++)
		(void)real_write(w, more, sizeof more);
	close(w);
}

// The file that the last read-only file mapping was made of.
char mapped_path[4096];

void cut_mapped()
{
	static auto real_truncate = next<int (*)(const char *, off_t)>("truncate");
	if (mapped_path[0] != '\0')
		(void)real_truncate(mapped_path, 16384);
}

} // namespace

extern "C" {

ssize_t read(int fd, void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
	switch (check("read")) {
	case fail:
		errno = EIO;
		return -1;
	case eof:
		return 0;
	case part:
		return real(fd, buf, n > 1 ? 1 : n);
	case grow:
		append_to(fd);
		return real(fd, buf, n);
	default:
		return real(fd, buf, n);
	}
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
	static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
	switch (check("writev")) {
	case cut:
		cut_mapped();
		return real(fd, iov, cnt);
	case fail:
		errno = ENOSPC;
		return -1;
	case part: {
		size_t total = 0;
		for (int i = 0; i < cnt; i++)
			total += iov[i].iov_len;
		size_t want = total / 2, done = 0;
		for (int i = 0; i < cnt && done < want; i++) {
			size_t n = iov[i].iov_len < want - done ? iov[i].iov_len : want - done;
			ssize_t r = write(fd, iov[i].iov_base, n);
			if (r < 0)
				return done > 0 ? static_cast<ssize_t>(done) : -1;
			done += static_cast<size_t>(r);
		}
		return static_cast<ssize_t>(done);
	}
	default:
		return real(fd, iov, cnt);
	}
}

ssize_t splice(int in, loff_t *off_in, int out, loff_t *off_out, size_t n, unsigned flags)
{
	static auto real =
		next<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>("splice");
	switch (check("splice")) {
	case fail:
		errno = ENOSPC;
		return -1;
	case einval:
		errno = EINVAL;
		return -1;
	case again:
		errno = EAGAIN;
		return -1;
	case eof:
		return 0;
	case part:
		return real(in, off_in, out, off_out, n > 1 ? 1 : n, flags);
	default:
		return real(in, off_in, out, off_out, n, flags);
	}
}

ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
	static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
	switch (check("pread")) {
	case fail:
		errno = EIO;
		return -1;
	case eof:
		return 0;
	default:
		return real(fd, buf, n, off);
	}
}

ssize_t pread64(int fd, void *buf, size_t n, off_t off)
{
	return pread(fd, buf, n, off);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	static auto real = next<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
	if (check("mmap") == fail) {
		errno = ENOMEM;
		return MAP_FAILED;
	}
	if (fd >= 0 && (prot & PROT_WRITE) == 0) {
		char link[64];
		snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
		const ssize_t n = readlink(link, mapped_path, sizeof mapped_path - 1);
		mapped_path[n > 0 ? n : 0] = '\0';
	}
	return real(addr, len, prot, flags, fd, off);
}

int open(const char *path, int flags, ...)
{
	static auto real = next<int (*)(const char *, int, ...)>("open");
	va_list ap;
	va_start(ap, flags);
	const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
				    ? static_cast<mode_t>(va_arg(ap, int))
				    : 0;
	va_end(ap);
	if ((flags & O_TMPFILE) == O_TMPFILE) {
		switch (check("tmpfile")) {
		case fail:
			errno = EACCES;
			return -1;
		case einval:
			errno = EOPNOTSUPP;
			return -1;
		default:
			break;
		}
	}
	return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	const int mode = va_arg(ap, int);
	va_end(ap);
	return open(path, flags, mode);
}

int madvise(void *addr, size_t len, int advice)
{
	static auto real = next<int (*)(void *, size_t, int)>("madvise");
	if (advice != MADV_POPULATE_READ)
		return real(addr, len, advice);
	switch (check("madvise")) {
	case fail:
		errno = EFAULT;
		return -1;
	case einval:
		errno = EINVAL;
		return -1;
	default:
		return real(addr, len, advice);
	}
}

void *mremap(void *old, size_t oldn, size_t n, int flags, ...)
{
	static auto real = next<void *(*)(void *, size_t, size_t, int, ...)>("mremap");
	if (check("mremap") == fail) {
		errno = ENOMEM;
		return MAP_FAILED;
	}
	return real(old, oldn, n, flags);
}

FILE *fopen(const char *path, const char *mode)
{
	static auto real = next<FILE *(*)(const char *, const char *)>("fopen");
	if (check("fopen") == fail) {
		errno = EACCES;
		return nullptr;
	}
	return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
	return fopen(path, mode);
}

int fclose(FILE *f)
{
	static auto real = next<int (*)(FILE *)>("fclose");
	if (check("fclose") == fail) {
		real(f);
		errno = EIO;
		return EOF;
	}
	return real(f);
}

size_t fread(void *p, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
	switch (check("fread")) {
	case fail:
		set_error(f);
		errno = EIO;
		return 0;
	case eof:
		return 0;
	case part:
		return real(p, size, n > 1 ? 1 : n, f);
	case grow:
		append_to(fileno(f));
		return real(p, size, n, f);
	default:
		return real(p, size, n, f);
	}
}

size_t fwrite(const void *p, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
	switch (check("fwrite")) {
	case fail:
		set_error(f);
		errno = ENOSPC;
		return 0;
	case part:
		return real(p, size, n / 2, f);
	default:
		return real(p, size, n, f);
	}
}

int fflush(FILE *f)
{
	static auto real = next<int (*)(FILE *)>("fflush");
	if (check("fflush") == fail && f != stdout) {
		errno = ENOSPC;
		return EOF;
	}
	return real(f);
}

} // extern "C"
