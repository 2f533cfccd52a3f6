// The progress line's console on Windows: its width, and text only. A
// console's Ctrl-C runs its handler in a thread of its own, while the line
// may be drawn: the line is left as it stands then.
#include "platform.h"

#include <cstdio>

#include <io.h>
#include <windows.h>

namespace sysio {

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
