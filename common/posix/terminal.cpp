// The progress line's terminal on POSIX: its width, whether this process
// is in its foreground, what it takes and does on a narrowing, and the
// line erased when a signal ends the run.
#include "platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace sysio {

namespace {

const char *erase_text = nullptr;
const volatile std::sig_atomic_t *erase_len = nullptr;
impl::terminal kind = impl::terminal::text;

bool set(const char *name)
{
	const char *v = std::getenv(name);
	return v != nullptr && *v != '\0';
}

// The line's row erased to its end; where the terminal reflows, each row
// above it that the line's sure columns fill at this width too: the cursor
// goes up no further than the line's first row.
void erase_rows(std::sig_atomic_t sure, int columns)
{
	(void)!write(STDERR_FILENO, "\r\033[K", 4);
	if (kind != impl::terminal::reflows || columns <= 0 || sure <= 0)
		return;
	for (std::sig_atomic_t up = (sure - 1) / columns; up > 0; up--)
		(void)!write(STDERR_FILENO, "\033[A\033[K", 6);
}

// The erase text is a carriage return, spaces and a carriage return.
// Where the terminal takes controls, the spaces count the columns that the
// line surely takes, and its rows are erased instead. Elsewhere, on a
// terminal made narrower since it was made, it is cut to one column short
// of the width, as the line is drawn: the spaces past it would wrap.
extern "C" void erase_and_end(int sig)
{
	const std::sig_atomic_t n = *erase_len;
	struct winsize ws = {};
	const bool sized = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
	if (n > 2 && kind != impl::terminal::text) {
		erase_rows(n - 2, sized ? ws.ws_col : 0);
	} else if (n > 2 && sized && n - 2 > ws.ws_col - 1) {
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

impl::terminal impl::terminal_kind()
{
	const char *term = std::getenv("TERM");
	if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
		return terminal::text;
	const auto named = [term](const char *prefix) {
		return std::strncmp(term, prefix, std::strlen(prefix)) == 0;
	};
	// tmux sets TMUX in its panes and calls their terminal tmux or screen;
	// GNU screen (STY), inside it or around it, may be the one drawing.
	if (set("TMUX") && !set("STY") && (named("tmux") || named("screen")))
		return terminal::reflows;
	// VTE sets VTE_VERSION and TERM=xterm-256color; an xterm started from
	// it keeps the first and sets XTERM_VERSION.
	if (set("VTE_VERSION") && !set("TMUX") && !set("STY") && !set("XTERM_VERSION") &&
	    named("xterm"))
		return terminal::reflows;
	return terminal::cuts;
}

void impl::erase_on_interrupt(const char *text, const volatile std::sig_atomic_t *n)
{
	erase_text = text;
	erase_len = n;
	kind = terminal_kind();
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
