// Writing an output on Windows: each segment by WriteFile, so that the
// system, not the program, reads a mapped input's bytes, and a page it
// cannot read fails the write with an error instead of raising one.
#include "handle.h"
#include "platform.h"
#include "progress.h"

#include <cstdint>

#include <io.h>
#include <windows.h>

namespace sysio {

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

wrote impl::write_gather(std::FILE *f, const gather &g)
{
	// What fwrite left in the stream's buffer goes first.
	if (std::fflush(f) != 0)
		return wrote::output_failed;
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
			return g.from(i) == 0 ? wrote::first_failed : wrote::second_failed;
		return wrote::output_failed;
	}
	return wrote::done;
}

bool impl::out_of_room()
{
	const DWORD err = GetLastError();
	return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
}

} // namespace sysio
