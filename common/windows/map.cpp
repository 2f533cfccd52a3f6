// Inputs held without a private copy on Windows: read through once with
// ReadFile, so that a read error is the read step's, then mapped
// read-only for WriteFile to write the outputs from. A view is never read
// by the program itself: an in-page error there would be an exception.
// And inputs kept from writers: a second handle that shares reading only,
// so that no one can open the file to write it while the run lasts; and
// noted, as everywhere, for the change rule.
#include "handle.h"
#include "platform.h"
#include "progress.h"

#include <cstdint>

#include <io.h>
#include <windows.h>

namespace sysio {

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

void impl::note(std::FILE *f, const char *, stamp &s)
{
	s = stamp{};
	const int fd = _dup(_fileno(f));
	if (fd < 0)
		return;
	if (!state_of(handle_of(fd), s)) {
		_close(fd);
		s = stamp{};
		return;
	}
	s.fd = fd;
	s.noted = true;
}

bool impl::note_again(const stamp &s, stamp &now)
{
	return state_of(handle_of(s.fd), now);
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

impl::mapped impl::map_file(std::FILE *f, std::size_t n, view &v)
{
	HANDLE h = windows::handle_of(f);
	if (GetFileType(h) != FILE_TYPE_DISK)
		return mapped::unavailable;
	if (!read_through(h, n))
		return mapped::read_failed;
	HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (m == nullptr)
		return mapped::unavailable;
	void *p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, n);
	CloseHandle(m); // the view keeps the mapping
	if (p == nullptr)
		return mapped::unavailable;
	v = view(p, n);
	return mapped::done;
}

} // namespace sysio
