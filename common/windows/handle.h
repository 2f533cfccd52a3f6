// The system's handle under a C runtime stream, on Windows.
#ifndef WINDOWS_HANDLE_H
#define WINDOWS_HANDLE_H

#include <cstdio>

#include <io.h>
#include <windows.h>

namespace sysio::windows {

inline HANDLE handle_of(std::FILE *f)
{
	// The runtime gives handles as integers.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

} // namespace sysio::windows

#endif
