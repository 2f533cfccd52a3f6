// The progress line: drawn in place with a carriage return, and erased with
// spaces, so that the screen ends as it would without it.
#include "progress.h"
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sysio::progress {

bool on = false;

namespace {

using steady = std::chrono::steady_clock;

// A line longer than the terminal would wrap, and the carriage return
// would then erase only its last row.
constexpr std::size_t width = 79;
constexpr auto first_after = std::chrono::seconds(1);
constexpr auto every = std::chrono::milliseconds(250);

struct state {
	bool decided = false;
	std::string what;
	phase now = phase::reading;
	std::uint64_t total = 0;
	std::uint64_t done = 0;
	steady::time_point started;
	steady::time_point phase_started;
	steady::time_point drawn;
	std::size_t shown = 0; // columns on the screen now
};

state s;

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

std::string mib(std::uint64_t n)
{
	return std::to_string(n >> 20);
}

std::string clock_text(std::uint64_t seconds)
{
	char b[32];
	std::snprintf(b, sizeof b, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
		      static_cast<unsigned long long>(seconds % 60));
	return b;
}

// ": phase done of total MiB, rate MiB/s, m:ss left", as far as known.
std::string tail(steady::time_point t)
{
	const double secs = std::chrono::duration<double>(t - s.phase_started).count();
	const double rate = secs > 0 ? static_cast<double>(s.done) / secs : 0;
	std::string line = std::string(": ") + phase_text(s.now) + " " + mib(s.done);
	line += s.total != 0 ? " of " + mib(s.total) + " MiB" : " MiB";
	if (rate >= 1) {
		line += ", " + std::to_string(static_cast<unsigned long long>(rate / 1048576)) +
			" MiB/s";
		if (s.total > s.done)
			line += ", " +
				clock_text(static_cast<std::uint64_t>(
					static_cast<double>(s.total - s.done) / rate)) +
				" left";
	}
	return line;
}

// The name, cut from its front to fit beside the tail.
std::string fitted(std::size_t room)
{
	if (s.what.size() <= room)
		return s.what;
	if (room <= 3)
		return "";
	std::size_t from = s.what.size() - (room - 3);
	while (from < s.what.size() && (static_cast<unsigned char>(s.what[from]) & 0xC0) == 0x80)
		from++; // not in the middle of a character
	return "..." + s.what.substr(from);
}

void draw(steady::time_point t)
{
	const std::string end = tail(t);
	std::string line = fitted(width > end.size() ? width - end.size() : 0) + end;
	if (line.size() > width)
		line.resize(width);
	const std::size_t n = line.size();
	if (n < s.shown)
		line.append(s.shown - n, ' ');
	std::fputc('\r', stderr);
	std::fputs(line.c_str(), stderr);
	std::fflush(stderr);
	s.shown = n > s.shown ? n : s.shown;
	s.drawn = t;
}

} // namespace

void name(const char *a, const char *b)
{
	if (!s.decided) {
		s.decided = true;
		const char *v = std::getenv("DCS_PROGRESS");
		on = v != nullptr && std::strcmp(v, "1") == 0 && impl::is_terminal(stderr);
		s.started = steady::now();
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
	s.phase_started = steady::now();
}

void step(std::uint64_t n)
{
	s.done += n;
	const steady::time_point t = steady::now();
	if (t - s.started < first_after || (s.shown != 0 && t - s.drawn < every))
		return;
	draw(t);
}

void clear()
{
	if (!on || s.shown == 0)
		return;
	std::fputc('\r', stderr);
	for (std::size_t i = 0; i < s.shown; i++)
		std::fputc(' ', stderr);
	std::fputc('\r', stderr);
	std::fflush(stderr);
	s.shown = 0;
}

} // namespace sysio::progress
