// The memory budget on Windows, from the system's own account of its
// physical memory, lowered by a job object's memory limit; and streams
// past it moved to a temporary file that the system deletes when it is
// closed, whatever ends the process.
#include "platform.h"
#include "progress.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace sysio {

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

} // namespace

std::uint64_t impl::room()
{
	MEMORYSTATUSEX ms{};
	ms.dwLength = sizeof ms;
	std::uint64_t room = ~std::uint64_t{0};
	if (GlobalMemoryStatusEx(&ms))
		room = impl::left_below(ms.ullTotalPhys, ms.ullTotalPhys - ms.ullAvailPhys);
	const std::uint64_t job = job_room();
	return job < room ? job : room;
}

std::uint64_t impl::system_budget()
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
	const std::uint64_t now = room();
	return now < budget ? now : budget;
}

result impl::spill(buffer &b, std::FILE *&f, std::uint64_t most, std::uint64_t &len)
{
	std::FILE *t = temporary_file();
	if (t == nullptr)
		return result::no_spill_file;
	std::uint64_t n = b.size < most ? b.size : most;
	bool put_all = put(t, b.data, static_cast<std::size_t>(n));
	if (put_all && b.over >= 0 && n < most) {
		const auto over = static_cast<unsigned char>(b.over);
		put_all = put(t, &over, 1);
		n++;
	}
	release(b.data, b.cap);
	b = buffer{b.limit};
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

} // namespace sysio
