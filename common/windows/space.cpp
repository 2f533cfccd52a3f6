// An output's free disk on Windows: GetDiskFreeSpaceExW of the folder
// that holds it, by the name its handle has now. What the caller may take
// counts quotas, and mount points within a volume.
#include "handle.h"
#include "platform.h"

#include <string>

#include <windows.h>

namespace sysio {

std::uint64_t impl::free_space(std::FILE *f)
{
	const HANDLE h = windows::handle_of(f);
	const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
	const DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, flags);
	if (n == 0)
		return 0;
	std::wstring name(n, L'\0');
	const DWORD got = GetFinalPathNameByHandleW(h, &name[0], n, flags);
	if (got == 0 || got >= n)
		return 0;
	name.resize(got);
	const std::size_t cut = name.find_last_of(L'\\');
	if (cut == std::wstring::npos)
		return 0;
	name.resize(cut + 1); // the folder, with its trailing backslash
	ULARGE_INTEGER avail;
	if (!GetDiskFreeSpaceExW(name.c_str(), &avail, nullptr, nullptr))
		return 0;
	return avail.QuadPart;
}

} // namespace sysio
