// The progress line: drawn in place with a carriage return, and erased with
// spaces, so that the screen ends as it would without it.
#include "progress.h"
#include "platform.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sysio::progress {

bool on = false;

namespace {

using steady = std::chrono::steady_clock;

constexpr auto first_after = std::chrono::seconds(1);
constexpr auto every = std::chrono::milliseconds(250);
// The weight of the latest quarter second in the rate: the time left
// follows a change of pace within a second or two.
constexpr double latest = 0.3;
constexpr std::size_t widest = 512;

struct state {
	bool decided = false;
	std::string what;
	phase now = phase::reading;
	std::uint64_t total = 0;
	std::uint64_t done = 0;
	steady::time_point started;
	steady::time_point phase_started;
	steady::time_point drawn;
	std::uint64_t done_drawn = 0;
	double rate = 0;       // bytes a second, smoothed
	std::size_t shown = 0; // columns on the screen now
};

state s;

// What a signal that ends the run writes: a carriage return, the spaces
// over the line, a carriage return.
char erase_text[widest + 2];
volatile std::sig_atomic_t erase_len = 0;

const char *phase_text(phase p)
{
	switch (p) {
	case phase::reading:
		return "reading in";
	case phase::writing_left:
		return "writing the left";
	case phase::writing_right:
		return "writing the right";
	case phase::one_pass:
		return "splitting in one pass";
	case phase::joining:
		return "joining";
	}
	return "";
}

// MiB, to a tenth below 10.
std::string mib(double bytes)
{
	char b[32];
	const double m = bytes / 1048576;
	std::snprintf(b, sizeof b, m < 10 ? "%.1f" : "%.0f", m);
	return b;
}

std::string clock_text(double seconds)
{
	const auto n = static_cast<unsigned long long>(std::llround(seconds));
	char b[48];
	std::snprintf(b, sizeof b, "%llu:%02llu", n / 60, n % 60);
	return b;
}

// ": phase done of total MiB, rate MiB/s, m:ss left", as far as known.
std::string tail()
{
	std::string line =
		std::string(": ") + phase_text(s.now) + " " + mib(static_cast<double>(s.done));
	line += s.total != 0 ? " of " + mib(static_cast<double>(s.total)) + " MiB" : " MiB";
	if (s.rate > 0) {
		line += ", " + mib(s.rate) + " MiB/s";
		if (s.total > s.done)
			line += ", " + clock_text(static_cast<double>(s.total - s.done) / s.rate) +
				" left";
	}
	return line;
}

// The name, cut from its front to fit room bytes; what a terminal would
// take for a control shown as '?'.
std::string fitted(std::size_t room)
{
	std::string n = s.what;
	if (n.size() > room) {
		if (room <= 3)
			return "";
		std::size_t from = n.size() - (room - 3);
		while (from < n.size() && (static_cast<unsigned char>(n[from]) & 0xC0) == 0x80)
			from++; // not in the middle of a character
		n = "..." + n.substr(from);
	}
	for (char &c : n)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
			c = '?';
	return n;
}

// The fences keep the text's plain stores between the two of the length,
// which a signal handler reads first.
void set_erase(std::size_t n)
{
	erase_len = 0;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	erase_text[0] = '\r';
	std::memset(erase_text + 1, ' ', n);
	erase_text[n + 1] = '\r';
	std::atomic_signal_fence(std::memory_order_seq_cst);
	erase_len = static_cast<std::sig_atomic_t>(n + 2);
}

// The columns a line may take on a terminal of so many: one short of
// them, as a line that fills them moves the cursor on some terminals.
std::size_t line_width(int columns)
{
	const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns) - 1 : 0;
	return width < widest ? width : widest;
}

void draw(steady::time_point t)
{
	const double since = std::chrono::duration<double>(t - s.drawn).count();
	if (s.done_drawn == 0 || s.rate == 0) {
		const double secs = std::chrono::duration<double>(t - s.phase_started).count();
		s.rate = secs > 0 ? static_cast<double>(s.done) / secs : 0;
	} else if (since > 0) {
		const double recent = static_cast<double>(s.done - s.done_drawn) / since;
		s.rate += latest * (recent - s.rate);
	}
	s.drawn = t;
	s.done_drawn = s.done;
	const int columns = impl::terminal_columns(stderr);
	if (columns <= 1)
		return; // sent to the background: not a byte
	const std::size_t width = line_width(columns);
	const std::string end = tail();
	std::string line = fitted(width > end.size() ? width - end.size() : 0) + end;
	if (line.size() > width)
		line.resize(width);
	const std::size_t n = line.size();
	// The line before, as far as the terminal shows it now: one made
	// narrower since has cut it, and spaces past its width would wrap.
	const std::size_t before = s.shown < width ? s.shown : width;
	if (n < before)
		line.append(before - n, ' ');
	line.insert(0, 1, '\r');
	std::fputs(line.c_str(), stderr);
	std::fflush(stderr);
	s.shown = n > before ? n : before;
	set_erase(s.shown);
}

} // namespace

// Swapped, the two names would show in the other order: no harm.
void name(const char *a, const char *b) // NOLINT(bugprone-easily-swappable-parameters)
{
	if (!s.decided) {
		s.decided = true;
		const char *v = std::getenv("DCS_PROGRESS");
		on = v != nullptr && std::strcmp(v, "1") == 0 && impl::terminal_columns(stderr) > 0;
		s.started = steady::now();
		if (on)
			impl::erase_on_interrupt(erase_text, &erase_len);
	}
	if (!on)
		return;
	s.what = a;
	if (b != nullptr)
		s.what += std::string(" + ") + b;
}

void begin(phase p, std::uint64_t total)
{
	if (!on)
		return;
	s.now = p;
	s.total = total;
	s.done = 0;
	s.done_drawn = 0;
	s.rate = 0;
	s.phase_started = steady::now();
}

void step(std::uint64_t n)
{
	s.done += n;
	const steady::time_point t = steady::now();
	if (t - s.started < first_after || (s.done_drawn != 0 && t - s.drawn < every))
		return;
	draw(t);
}

void clear()
{
	if (!on || s.shown == 0)
		return;
	const int columns = impl::terminal_columns(stderr);
	if (columns == 0)
		return;
	// The erase a signal would write, made as the line was drawn, cut to
	// a terminal made narrower since.
	if (s.shown > line_width(columns))
		set_erase(line_width(columns));
	std::fwrite(erase_text, 1, static_cast<std::size_t>(erase_len), stderr);
	std::fflush(stderr);
	s.shown = 0;
	erase_len = 0;
}

} // namespace sysio::progress
