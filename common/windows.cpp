// The Windows engine: wide names, 64-bit seeks, memory from the system and a job object, a
// self-deleting temporary file, ReadFile, mappings, WriteFile and the console's width.
#include "platform.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

namespace fs = std::filesystem;

namespace sysio {

namespace {

HANDLE handle_of(int fd)
{
	// The runtime gives handles as integers.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Names arrive and open as wide characters, so that any script works, and travel as UTF-8. No
// more wide characters than bytes; empty where s is no UTF-8.
std::wstring widen(const char *s)
{
	const int n = static_cast<int>(std::strlen(s));
	std::wstring w(static_cast<std::size_t>(n), L'\0');
	w.resize(static_cast<std::size_t>(
		MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, &w[0], n)));
	return w;
}

bool disk_info(HANDLE h, BY_HANDLE_FILE_INFORMATION &info)
{
	return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
}

// A disk file only: pipes have no names a user gives; the console's (CON, CONOUT$) are devices.
bool is_stdout(const wchar_t *path)
{
	BY_HANDLE_FILE_INFORMATION a{}, b{};
	if (!disk_info(GetStdHandle(STD_OUTPUT_HANDLE), b))
		return false;
	HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	const bool same = GetFileInformationByHandle(h, &a) &&
			  a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
			  a.nFileIndexHigh == b.nFileIndexHigh &&
			  a.nFileIndexLow == b.nFileIndexLow;
	CloseHandle(h);
	return same;
}

// A file in GetTempPathW's folder (TMP, TEMP), unshared so no other process opens it while it has
// a name, and deleted by the system when its last handle closes.
std::FILE *temporary_file()
{
	wchar_t dir[MAX_PATH + 1];
	wchar_t name[MAX_PATH + 1];
	const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
	if (n == 0 || n > MAX_PATH)
		return nullptr;
	HANDLE h = INVALID_HANDLE_VALUE;
	// A name of the process's own, the next where taken; not 0, which has the system make one.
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
	// The descriptor takes the handle, and the stream the descriptor.
	const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
	std::FILE *f = fd < 0 ? nullptr : _fdopen(fd, "w+b");
	if (fd < 0)
		CloseHandle(h);
	else if (f == nullptr)
		_close(fd);
	return f;
}

bool write_all(HANDLE h, piece p)
{
	const auto *at = static_cast<const unsigned char *>(p.at);
	std::size_t n = p.len;
	while (n > 0) {
		const auto want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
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

// The held inputs' views (kestry maps two), which the program itself never reads.
piece views[2];

bool in_view(const piece &p)
{
	const auto *at = static_cast<const unsigned char *>(p.at);
	for (const piece &m : views)
		if (at >= m.at && at < static_cast<const unsigned char *>(m.at) + m.len)
			return true;
	return false;
}

} // namespace

void sys::start(int argc, char **argv)
{
	// The runtime's argv passed the ANSI code page, which makes what it cannot hold '?'.
	int n = 0;
	wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
	if (w == nullptr || n != argc)
		return;
	for (int i = 0; i < argc; i++) {
		const int len =
			WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
		auto *s = len > 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(len)))
				  : nullptr;
		if (s != nullptr &&
		    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s, len, nullptr, nullptr) > 0)
			argv[i] = s;
	}
}

std::FILE *sys::open_file(const char *path, bool output)
{
	if (path == nullptr)
		return temporary_file();
	const std::wstring w = widen(path);
	std::error_code ec;
	if (w.empty() || (!output && fs::is_directory(w, ec))) {
		errno = w.empty() ? ENOENT : EISDIR;
		return nullptr;
	}
	return _wfopen(w.c_str(), output ? L"wb" : L"rb");
}

std::int64_t sys::measure(std::FILE *f, const char *)
{
	if (_fseeki64(f, 0, SEEK_END) != 0)
		return unmeasured; // it cannot move: a pipe
	const std::int64_t n = _ftelli64(f);
	if (n >= 0 && _fseeki64(f, 0, SEEK_SET) == 0)
		return n;
	// Read as a stream, from its start.
	return _fseeki64(f, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
}

// Devices are not told apart: an output of the input's size is taken for it wherever it is.
sys::found sys::look_up(const char *path, const char *other)
{
	found r;
	std::error_code ec;
	const fs::path p(widen(path));
	r.regular = fs::is_regular_file(p, ec);
	const std::uintmax_t n = r.regular ? fs::file_size(p, ec) : 0;
	if (r.regular && !ec && n <= std::uintmax_t{INT64_MAX})
		r.size = static_cast<std::int64_t>(n);
	if (other == nullptr)
		r.same = is_stdout(p.c_str());
	else
		r.same = r.regular && fs::equivalent(p, fs::path(widen(other)), ec) && !ec;
	return r;
}

// The budget from physical memory and what the job the process runs in (a container, a CI runner)
// still lets it commit.
sys::memory sys::memory_now(bool with_most)
{
	memory m;
	MEMORYSTATUSEX ms{};
	ms.dwLength = sizeof ms;
	if (GlobalMemoryStatusEx(&ms)) {
		m.room = left_below(ms.ullTotalPhys, ms.ullTotalPhys - ms.ullAvailPhys);
		// A 32-bit process holds its inputs in its own address space.
		if (with_most)
			m.most = std::min(ms.ullTotalPhys, ms.ullAvailVirtual) / 2;
	}
	JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
	if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
				      nullptr)) {
		const DWORD flags = job.BasicLimitInformation.LimitFlags;
		if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0)
			m.room = std::min(m.room,
					  left_below(job.JobMemoryLimit, job.PeakJobMemoryUsed));
		if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
			m.room = std::min(m.room, left_below(job.ProcessMemoryLimit, 0));
	}
	m.most = std::min(m.most, m.room);
	return m;
}

// Pages of their own, not the heap's: a held input's written steps go back to the system.
void *sys::take_memory(void *old, std::size_t oldn, std::size_t &n)
{
	if (n == 0) {
		if (old != nullptr)
			VirtualFree(old, 0, MEM_RELEASE);
		return nullptr;
	}
	void *p = VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
	if (p != nullptr && old != nullptr) {
		std::memcpy(p, old, std::min(oldn, n));
		VirtualFree(old, 0, MEM_RELEASE);
	}
	return p;
}

void sys::give_back(void *p, std::size_t n)
{
	SYSTEM_INFO si;
	GetSystemInfo(&si);
	auto *start = static_cast<unsigned char *>(p);
	const std::size_t size = si.dwPageSize;
	const std::size_t skip = (size - reinterpret_cast<std::uintptr_t>(start) % size) % size;
	if (n >= skip + size)
		VirtualFree(start + skip, (n - skip) / size * size, MEM_DECOMMIT);
}

// With keep, a second handle sharing reading only, held for the run, keeps writers out; none can be
// had while a writer has it open (a recording being written), which is then held in a buffer.
bool sys::snapshot(std::FILE *f, const char *path, stamp &s, bool keep)
{
	HANDLE h = handle_of(f != nullptr ? _fileno(f) : s.fd);
	// No disk file, or a directory, has no state; times are in 100 ns steps.
	FILE_BASIC_INFO basic{};
	BY_HANDLE_FILE_INFORMATION info{};
	if (!disk_info(h, info) ||
	    !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
	    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return false;
	s.size = static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 |
					   info.nFileSizeLow);
	s.modified_s = basic.LastWriteTime.QuadPart / 10000000;
	s.modified_ns = static_cast<long>(basic.LastWriteTime.QuadPart % 10000000 * 100);
	s.changed_s = basic.ChangeTime.QuadPart / 10000000;
	s.changed_ns = static_cast<long>(basic.ChangeTime.QuadPart % 10000000 * 100);
	s.links = info.nNumberOfLinks;
	// Noted again on a descriptor of its own, once f is closed.
	if (f != nullptr && path != nullptr && (s.fd = _dup(_fileno(f))) < 0)
		return false;
	if (keep && !s.watched)
		s.watched = ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ, 0) != INVALID_HANDLE_VALUE;
	return true;
}

// Inputs held without a copy: read through by ReadFile, so a read error is the read step's, then
// mapped for WriteFile alone: an in-page error in the program would be an exception.
sys::went sys::map_range(std::FILE *f, std::uint64_t, std::size_t size, bool read_in, window &w)
{
	static unsigned char scratch[1 << 20];
	HANDLE h = handle_of(_fileno(f));
	if (!read_in || GetFileType(h) != FILE_TYPE_DISK)
		return went::failed;
	// Each ReadFile on a synchronous handle moves its position past what it read, whatever
	// offset it was given.
	for (std::size_t at = 0; at < size;) {
		OVERLAPPED where{};
		where.Offset = static_cast<DWORD>(at);
		where.OffsetHigh = static_cast<DWORD>(std::uint64_t{at} >> 32);
		const auto want = static_cast<DWORD>(std::min(size - at, sizeof scratch));
		DWORD got = 0;
		if (!ReadFile(h, scratch, want, &got, &where) || got == 0)
			return went::bad_input; // an error, or an early end
		at += got;
		progress::add(got);
	}
	HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (m == nullptr)
		return went::failed;
	void *p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, size);
	CloseHandle(m); // the view keeps the mapping
	if (p == nullptr)
		return went::failed;
	w.bytes = view(p, size);
	views[views[0].len == 0 ? 0 : 1] = {p, size};
	return went::ok;
}

// By the runtime, seeking only where a read does not follow on from the last: under wine a
// ReadFile at an offset took five times as long as cp's copy of the same bytes.
long long sys::read_at(std::FILE *f, std::int64_t offset, const place *v, int)
{
	static std::FILE *last = nullptr;
	static std::int64_t next = 0;
	if (offset >= 0 && (f != last || offset != next) && _fseeki64(f, offset, SEEK_SET) != 0)
		return -1;
	const std::size_t r = std::fread(v[0].at, 1, v[0].len, f);
	last = offset >= 0 ? f : nullptr;
	next = offset + static_cast<std::int64_t>(r);
	return r == 0 && std::ferror(f) ? -1 : static_cast<long long>(r);
}

// A piece of a mapped input goes by a WriteFile of its own, so that an unreadable page fails the
// write instead of raising; the program's own memory is gathered into one (under wine, a WriteFile
// a block took a fifth longer than one of 128 KiB).
sys::went sys::write_pieces(std::FILE *f, const piece *v, int k, int &done)
{
	static unsigned char gathered[std::size_t{128} << 10];
	const HANDLE h = handle_of(_fileno(f));
	// What fwrite left in the stream's buffer goes first.
	bool ok = std::fflush(f) == 0;
	// The pieces from done to i are gathered, n bytes: they go before a piece of a view, before
	// one that would not fit, and at the end.
	std::size_t n = 0;
	done = 0;
	for (int i = 0; ok && i <= k; i++) {
		const bool own = i < k && !in_view(v[i]) && v[i].len <= sizeof gathered;
		if ((!own || n + v[i].len > sizeof gathered) &&
		    (ok = write_all(h, {gathered, n}))) {
			done = i;
			n = 0;
		}
		if (ok && own) {
			std::memcpy(gathered + n, v[i].at, v[i].len);
			n += v[i].len;
		} else if (ok && i < k && (ok = write_all(h, v[i]))) {
			done = i + 1;
		}
	}
	if (ok)
		return went::ok;
	const DWORD err = GetLastError();
	// The bytes to write could not be read: a mapped page unreadable, a file cut short.
	if (err == ERROR_NOACCESS || err == ERROR_SWAPERROR || err == ERROR_INVALID_USER_BUFFER)
		return went::bad_input;
	return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? went::no_room
								       : went::failed;
}

// Text only: a console takes controls only if asked (virtual terminal processing), never here.
sys::screen sys::terminal_of(std::FILE *f)
{
	screen s;
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (_isatty(_fileno(f)) != 0)
		s.columns = GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)
				    ? info.srWindow.Right - info.srWindow.Left + 1
				    : 80;
	return s;
}

// Ctrl-C's handler runs in a thread of its own, maybe as the line is drawn: the line is left.
void sys::erase_on_interrupt(const char *, const volatile std::sig_atomic_t *)
{
}

} // namespace sysio
