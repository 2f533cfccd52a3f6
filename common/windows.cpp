// The Windows engine, beside stdio.cpp: wide names, 64-bit seeks, the
// budget from the system and a job object, a temporary file the system
// deletes, outputs written by WriteFile, inputs mapped and kept from
// writers, free space, and the console's width.

#include "platform.h"
#include "progress.h"
#include "stdio_seek.h"
#include "sysio.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

// Files on Windows: names arrive and are opened as wide characters, so
// that any script works, and lengths are measured with 64-bit seeks.
// Paths travel through the programs as UTF-8.
namespace fs = std::filesystem;

// The system's handle under a C runtime stream.
namespace sysio::windows {

inline HANDLE handle_of(std::FILE *f)
{
	// The runtime gives handles as integers.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

} // namespace sysio::windows

namespace sysio {

namespace {

std::wstring widen(const char *s)
{
	const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
	if (n <= 0)
		return std::wstring();
	std::wstring w(static_cast<std::size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, &w[0], n);
	w.resize(static_cast<std::size_t>(n - 1));
	return w;
}

std::FILE *open(const char *path, const wchar_t *mode)
{
	const std::wstring w = widen(path);
	if (w.empty()) {
		errno = ENOENT;
		return nullptr;
	}
	return _wfopen(w.c_str(), mode);
}

} // namespace

void start(int argc, char **argv)
{
	// The runtime's argv went through the ANSI code page, which turns
	// what it cannot hold into '?'.
	int n = 0;
	wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
	if (w == nullptr || n != argc)
		return;
	for (int i = 0; i < argc; i++) {
		const int len =
			WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
		if (len <= 0)
			continue;
		auto *s = static_cast<char *>(std::malloc(static_cast<std::size_t>(len)));
		if (s == nullptr)
			continue;
		WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s, len, nullptr, nullptr);
		argv[i] = s;
	}
}

std::FILE *open_input(const char *path)
{
	std::error_code ec;
	if (fs::is_directory(fs::path(widen(path)), ec)) {
		errno = EISDIR;
		return nullptr;
	}
	return open(path, L"rb");
}

std::FILE *open_output(const char *path)
{
	return open(path, L"wb");
}

std::int64_t impl::length(std::FILE *f, const char *)
{
	if (_fseeki64(f, 0, SEEK_END) != 0)
		return unmeasured; // it cannot move: a pipe
	const std::int64_t n = _ftelli64(f);
	if (n >= 0 && _fseeki64(f, 0, SEEK_SET) == 0)
		return n;
	// Read as a stream, from its start.
	return _fseeki64(f, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
}

bool seek(std::FILE *f, std::uint64_t pos)
{
	return pos <= static_cast<std::uint64_t>(INT64_MAX) &&
	       _fseeki64(f, static_cast<std::int64_t>(pos), SEEK_SET) == 0;
}

std::int64_t size_of(const char *path)
{
	std::error_code ec;
	const fs::path p(widen(path));
	if (!fs::is_regular_file(p, ec))
		return -1;
	const std::uintmax_t n = fs::file_size(p, ec);
	return ec || n > std::uintmax_t{INT64_MAX} ? -1 : static_cast<std::int64_t>(n);
}

// Standard C++ tells no devices apart: an output of the input's size is
// taken for it wherever it is.
bool same_device(const char *, const char *)
{
	return false;
}

// A disk file only: pipes have no names a user would give, and the
// console's (CON, CONOUT$) are devices.
bool names_stdout(const char *path)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_DISK)
		return false;
	const std::wstring w = widen(path);
	if (w.empty())
		return false;
	HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	BY_HANDLE_FILE_INFORMATION a{}, b{};
	const bool same =
		GetFileInformationByHandle(h, &a) && GetFileInformationByHandle(out, &b) &&
		a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
		a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
	CloseHandle(h);
	return same;
}

bool same_file(const char *a, const char *b)
{
	std::error_code ec;
	const fs::path pa(widen(a)), pb(widen(b));
	return fs::is_regular_file(pa, ec) && fs::equivalent(pa, pb, ec) && !ec;
}

// The memory budget on Windows, from the system's own account of its
// physical memory, lowered by a job object's memory limit; and streams
// past it moved to a temporary file that the system deletes when it is
// closed, whatever ends the process.

namespace {

// What the job the process runs in (a container, a CI runner) still lets
// it commit.
std::uint64_t job_room()
{
	JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
	if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info,
				       sizeof info, nullptr))
		return ~std::uint64_t{0};
	const DWORD flags = info.BasicLimitInformation.LimitFlags;
	std::uint64_t room = ~std::uint64_t{0};
	if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0)
		room = impl::left_below(info.JobMemoryLimit, info.PeakJobMemoryUsed);
	if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
		const std::uint64_t r = impl::left_below(info.ProcessMemoryLimit, 0);
		if (r < room)
			room = r;
	}
	return room;
}

// A file in the folder GetTempPathW gives (TMP, TEMP), created with no
// sharing, so that no other process can open it while it has its name,
// and deleted by the system when its last handle closes.
std::FILE *temporary_file()
{
	wchar_t dir[MAX_PATH + 1];
	wchar_t name[MAX_PATH + 1];
	const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
	if (n == 0 || n > MAX_PATH)
		return nullptr;
	HANDLE h = INVALID_HANDLE_VALUE;
	// A name of the process's own, made new: one taken already is tried
	// again with the next. The number is 1 to 0xFFFF, as 0 would have the
	// system make a file of its own.
	const std::uint64_t base = std::uint64_t{GetCurrentProcessId()} * 16;
	for (UINT i = 0; i < 16 && h == INVALID_HANDLE_VALUE; i++) {
		const auto unique = static_cast<UINT>((base + i) % 0xFFFF + 1);
		if (GetTempFileNameW(dir, L"dcs", unique, name) == 0)
			return nullptr;
		h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
				FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
		if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
			return nullptr;
	}
	if (h == INVALID_HANDLE_VALUE)
		return nullptr;
	const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
	if (fd < 0) {
		CloseHandle(h);
		return nullptr;
	}
	std::FILE *f = _fdopen(fd, "w+b");
	if (f == nullptr)
		_close(fd);
	return f;
}

bool put(std::FILE *to, const void *p, std::size_t n)
{
	return std::fwrite(p, 1, n, to) == n;
}

// Moves up to n bytes of the stream f to the end of the temporary file.
struct temporary {
	std::FILE *file;
};

result move_stream(temporary to, std::FILE *f, std::uint64_t n)
{
	static unsigned char buf[1 << 16];
	while (n > 0) {
		const std::size_t want = n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf;
		const std::size_t r = std::fread(buf, 1, want, f);
		if (r == 0)
			return std::ferror(f) ? result::read_failed : result::held;
		if (!put(to.file, buf, r))
			return result::spill_full;
		n -= r;
		progress::add(r);
	}
	return result::held;
}

std::uint64_t room_now()
{
	MEMORYSTATUSEX ms{};
	ms.dwLength = sizeof ms;
	std::uint64_t room = ~std::uint64_t{0};
	if (GlobalMemoryStatusEx(&ms))
		room = impl::left_below(ms.ullTotalPhys, ms.ullTotalPhys - ms.ullAvailPhys);
	const std::uint64_t job = job_room();
	return job < room ? job : room;
}

} // namespace

impl::memory impl::memory_now()
{
	MEMORYSTATUSEX ms{};
	ms.dwLength = sizeof ms;
	std::uint64_t budget = ~std::uint64_t{0};
	// A 32-bit process holds its inputs in its own address space.
	if (GlobalMemoryStatusEx(&ms)) {
		budget = ms.ullTotalPhys / 2;
		if (ms.ullAvailVirtual / 2 < budget)
			budget = ms.ullAvailVirtual / 2;
	}
	const std::uint64_t now = room_now();
	return {now < budget ? now : budget, now};
}

result impl::spill(buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len)
{
	std::FILE *t = temporary_file();
	if (t == nullptr)
		return result::no_spill_file;
	std::uint64_t n = b.size < most ? b.size : most;
	bool put_all = true;
	for (std::uint64_t at = 0; put_all && at < n;) {
		const piece p = run_of(b, at, n);
		put_all = put(t, p.at, p.len);
		at += p.len;
	}
	if (put_all && b.over >= 0 && n < most) {
		const auto over = static_cast<unsigned char>(b.over);
		put_all = put(t, &over, 1);
		n++;
	}
	let_go(b);
	const result r = put_all ? move_stream({t}, f, most - n) : result::spill_full;
	const std::int64_t end = r == result::held && std::fflush(t) == 0 ? _ftelli64(t) : -1;
	if (end < 0 || _fseeki64(t, 0, SEEK_SET) != 0) {
		std::fclose(t);
		return r == result::held ? result::spill_full : r;
	}
	std::fclose(f);
	f = t;
	len = static_cast<std::uint64_t>(end);
	return result::held;
}

// Writing an output on Windows: each segment by WriteFile, so that the
// system, not the program, reads a mapped input's bytes, and a page it
// cannot read fails the write with an error instead of raising one.

namespace {

// Writes the piece p to h, whole; false with the system's error.
bool write_all(HANDLE h, piece p)
{
	const auto *at = static_cast<const unsigned char *>(p.at);
	std::size_t n = p.len;
	while (n > 0) {
		const DWORD want = n < (DWORD{1} << 30) ? static_cast<DWORD>(n) : DWORD{1} << 30;
		DWORD put = 0;
		if (!WriteFile(h, at, want, &put, nullptr))
			return false;
		if (put == 0) {
			SetLastError(ERROR_WRITE_FAULT);
			return false;
		}
		at += put;
		n -= put;
	}
	return true;
}

// An error that says the bytes to write could not be read: a page of a
// mapped input that its disk could not give, or a file cut short.
bool unreadable_bytes(DWORD err)
{
	return err == ERROR_NOACCESS || err == ERROR_SWAPERROR || err == ERROR_INVALID_USER_BUFFER;
}

} // namespace

outcome impl::write_gather(std::FILE *f, const gather &g)
{
	// What fwrite left in the stream's buffer goes first.
	if (std::fflush(f) != 0)
		return outcome::first_output;
	HANDLE h = windows::handle_of(f);
	const std::uint64_t segs = g.segments();
	for (std::uint64_t i = 0; i < segs; i++) {
		const piece p = g.segment(i);
		if (write_all(h, p)) {
			progress::add(p.len);
			continue;
		}
		if (i < g.blocks && unreadable_bytes(GetLastError()) &&
		    g.src[g.from(i)]->how == held_as::mapping)
			return g.from(i) == 0 ? outcome::first_input : outcome::second_input;
		return outcome::first_output;
	}
	return outcome::done;
}

// Inputs held without a private copy on Windows: read through once with
// ReadFile, so that a read error is the read step's, then mapped
// read-only for WriteFile to write the outputs from. A view is never read
// by the program itself: an in-page error there would be an exception.
// And inputs kept from writers: a second handle that shares reading only,
// so that no one can open the file to write it while the run lasts; and
// noted, as everywhere, for the change rule.

namespace {

// Reads the first n bytes of h, from its start; false on an error or an
// early end. On a synchronous handle each ReadFile moves the file's
// position past what it read, whatever offset it was given.
bool read_through(HANDLE h, std::uint64_t n)
{
	static unsigned char scratch[1 << 20];
	std::uint64_t at = 0;
	while (at < n) {
		const std::uint64_t left = n - at;
		const DWORD want =
			left < sizeof scratch ? static_cast<DWORD>(left) : sizeof scratch;
		OVERLAPPED where{};
		where.Offset = static_cast<DWORD>(at);
		where.OffsetHigh = static_cast<DWORD>(at >> 32);
		DWORD got = 0;
		if (!ReadFile(h, scratch, want, &got, &where) || got == 0)
			return false;
		at += got;
		progress::add(got);
	}
	return true;
}

} // namespace

namespace {

// The state of the file under h into s: its size, last write and change
// times (100 ns steps), and links; false where it is no disk file.
bool state_of(HANDLE h, stamp &s)
{
	FILE_BASIC_INFO basic{};
	BY_HANDLE_FILE_INFORMATION info{};
	if (GetFileType(h) != FILE_TYPE_DISK ||
	    !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
	    !GetFileInformationByHandle(h, &info))
		return false;
	s.size = static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 |
					   info.nFileSizeLow);
	s.modified_s = basic.LastWriteTime.QuadPart / 10000000;
	s.modified_ns = static_cast<long>(basic.LastWriteTime.QuadPart % 10000000 * 100);
	s.changed_s = basic.ChangeTime.QuadPart / 10000000;
	s.changed_ns = static_cast<long>(basic.ChangeTime.QuadPart % 10000000 * 100);
	s.links = info.nNumberOfLinks;
	return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

HANDLE handle_of(int fd)
{
	// The runtime gives handles as integers.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

} // namespace

bool impl::note(std::FILE *f, const char *, stamp &s)
{
	if (f == nullptr)
		return state_of(handle_of(s.fd), s);
	s = stamp{};
	const int fd = _dup(_fileno(f));
	if (fd < 0)
		return false;
	if (!state_of(handle_of(fd), s)) {
		_close(fd);
		s = stamp{};
		return false;
	}
	s.fd = fd;
	s.noted = true;
	return true;
}

bool impl::kept_as_read(std::FILE *f, stamp &s)
{
	// Fails where a handle with write access is open already: a recording
	// being written, which is then held in a buffer. Held, it lets no one
	// open the file to write it while the run lasts.
	HANDLE h = ReOpenFile(windows::handle_of(f), GENERIC_READ, FILE_SHARE_READ, 0);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
	if (fd < 0) {
		CloseHandle(h);
		return false;
	}
	_close(s.fd);
	s.fd = fd;
	return true;
}

result impl::map_file(std::FILE *f, std::size_t n, view &v)
{
	HANDLE h = windows::handle_of(f);
	if (GetFileType(h) != FILE_TYPE_DISK)
		return result::no_room;
	if (!read_through(h, n))
		return result::read_failed;
	HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (m == nullptr)
		return result::no_room;
	void *p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, n);
	CloseHandle(m); // the view keeps the mapping
	if (p == nullptr)
		return result::no_room;
	v = view(p, n);
	return result::held;
}

// The progress line's console on Windows: its width, and text only. A
// console's Ctrl-C runs its handler in a thread of its own, while the line
// may be drawn: the line is left as it stands then.

int impl::terminal_columns(std::FILE *f)
{
	if (_isatty(_fileno(f)) == 0)
		return 0;
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
		return 80;
	return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console takes controls only where a program asks for them (virtual
// terminal processing), which this one does not.
impl::terminal impl::terminal_kind()
{
	return terminal::text;
}

void impl::erase_on_interrupt(const char *, const volatile std::sig_atomic_t *)
{
}

} // namespace sysio
