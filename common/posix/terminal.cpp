// The progress line's terminal on POSIX: its width, whether this process
// is in its foreground, and the line erased when a signal ends the run.
#include "platform.h"

#include <csignal>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace sysio {

namespace {

const char *erase_text = nullptr;
const volatile std::sig_atomic_t *erase_len = nullptr;

// The erase text is a carriage return, spaces and a carriage return. On a
// terminal made narrower since it was made, it is cut to one column short
// of the width, as the line is drawn: the spaces past it would wrap.
extern "C" void erase_and_end(int sig)
{
	const std::sig_atomic_t n = *erase_len;
	struct winsize ws = {};
	if (n > 2 && ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
	    n - 2 > ws.ws_col - 1) {
		(void)!write(STDERR_FILENO, erase_text, ws.ws_col);
		(void)!write(STDERR_FILENO, "\r", 1);
	} else if (n > 0) {
		(void)!write(STDERR_FILENO, erase_text, static_cast<std::size_t>(n));
	}
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

} // namespace

int impl::terminal_columns(std::FILE *f)
{
	const int fd = fileno(f);
	if (isatty(fd) != 1 || tcgetpgrp(fd) != getpgrp())
		return 0;
	struct winsize ws = {};
	if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
		return 80;
	return ws.ws_col;
}

void impl::erase_on_interrupt(const char *text, const volatile std::sig_atomic_t *n)
{
	erase_text = text;
	erase_len = n;
	struct sigaction sa = {};
	sa.sa_handler = erase_and_end;
	sigemptyset(&sa.sa_mask);
	const int signals[] = {SIGINT, SIGTERM};
	for (const int sig : signals) {
		struct sigaction old = {};
		// A signal ignored when the run began stays ignored.
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

} // namespace sysio
