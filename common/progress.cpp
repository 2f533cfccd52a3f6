// The progress line, drawn in place and erased (erase in line, or spaces) as if never shown.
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
#include <vector>

namespace sysio::progress {

namespace {

using steady = std::chrono::steady_clock;

constexpr auto first_after = std::chrono::seconds(1);
constexpr auto every = std::chrono::milliseconds(250);
// The latest quarter second's weight in the rate: the time left follows a change in a second or so.
constexpr double latest = 0.3;
constexpr std::size_t widest = 512;

struct state {
	bool decided = false;
	bool on = false; // asked for, on a terminal
	std::string what;
	phase now = phase::reading;
	std::uint64_t total = 0;
	std::uint64_t done = 0;
	steady::time_point started;
	steady::time_point phase_started;
	steady::time_point drawn;
	std::uint64_t done_drawn = 0;
	double rate = 0;       // bytes a second, smoothed
	bool controls = false; // the terminal takes ECMA-48's erase in line
	bool reflows = false;
	int narrowest = 0;     // the fewest columns seen in the run
	std::size_t shown = 0; // columns on the screen now, at most
	std::size_t sure = 0;  // and at least
};

state s;

// What a signal that ends the run writes: CR, spaces over the line, CR.
char erase_text[widest + 2];
volatile std::sig_atomic_t erase_len = 0;

// Each phase's words, in the order of progress::phase.
const char *const phase_text[] = {"reading in", "writing the left", "writing the right",
				  "splitting in one pass", "joining"};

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

// A character as shown: its bytes, its most and least columns. ASCII and U+00A0 to U+02FF (but the
// soft hyphen) take one; others two at most (one below U+0800), maybe none; a control or bad: '?'.
struct glyph {
	std::size_t len;
	std::size_t most;
	std::size_t least;
	bool shown_as_is;
};

// The length of the UTF-8 character at t[i], 0 if none: the second byte's range rules out
// overlong forms, surrogates and code points past U+10FFFF.
std::size_t character_at(const std::string &t, std::size_t i)
{
	const auto at = [&t](std::size_t k) { return static_cast<unsigned char>(t[k]); };
	const unsigned c = at(i);
	std::size_t len = 0;
	if (c >= 0xC2 && c <= 0xDF)
		len = 2;
	else if (c >= 0xE0 && c <= 0xEF)
		len = 3;
	else if (c >= 0xF0 && c <= 0xF4)
		len = 4;
	const unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
	const unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
	if (len == 0 || i + len > t.size() || at(i + 1) < lo || at(i + 1) > hi)
		return 0;
	for (std::size_t k = 2; k < len; k++)
		if ((at(i + k) & 0xC0) != 0x80)
			return 0;
	return len;
}

glyph glyph_at(const std::string &t, std::size_t i)
{
	const unsigned c = static_cast<unsigned char>(t[i]);
	if (c < 0x80)
		return {1, 1, 1, c >= 0x20 && c != 0x7F};
	const std::size_t len = character_at(t, i);
	if (len == 0)
		return {1, 1, 1, false};
	if (len > 2)
		return {len, 2, 0, true};
	const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3F);
	if (cp < 0xA0) // C1 controls
		return {2, 1, 1, false};
	return {2, 1, cp <= 0x2FF && cp != 0xAD ? 1U : 0U, true};
}

// The name in at most room columns: whole, or its end after "..." (empty if not even that fits);
// most and least: its columns.
std::string fitted(std::size_t room, std::size_t &most, std::size_t &least)
{
	std::vector<glyph> g;
	std::size_t all = 0;
	for (std::size_t i = 0; i < s.what.size(); i += g.back().len) {
		g.push_back(glyph_at(s.what, i));
		all += g.back().most;
	}
	std::size_t from = 0;
	std::string n;
	most = 0;
	least = 0;
	if (all > room) {
		if (room <= 3)
			return "";
		n = "...";
		most = least = 3;
		for (std::size_t cut = all; cut > room - 3; from++)
			cut -= g[from].most;
	}
	std::size_t i = 0;
	for (std::size_t k = 0; k < from; k++)
		i += g[k].len;
	for (std::size_t k = from; k < g.size(); i += g[k].len, k++) {
		n += g[k].shown_as_is ? s.what.substr(i, g[k].len) : "?";
		most += g[k].most;
		least += g[k].least;
	}
	return n;
}

// The least of the name that is worth showing, "..." and 9 characters.
constexpr std::size_t least_name = 12;

// "name: phase done of total MiB, rate MiB/s, m:ss left", as known, in at most width columns: too
// long, the time left goes first, then rate, name, phase; only the name is cut, from its front.
// Empty where not even the MiB fit; most and sure: the columns it may take, and surely takes.
std::string compose(std::size_t width, std::size_t &most, std::size_t &sure)
{
	std::string done = mib(static_cast<double>(s.done));
	done += s.total != 0 ? " of " + mib(static_cast<double>(s.total)) + " MiB" : " MiB";
	std::string line = std::string(phase_text[static_cast<int>(s.now)]) + " " + done;
	const bool phased = line.size() <= width;
	if (!phased)
		line = done;
	most = sure = 0;
	if (line.size() > width)
		return "";
	std::size_t all = 0;
	std::size_t least = 0;
	fitted(widest, all, least);
	const std::size_t name_room = (all < least_name ? all : least_name) + 2;
	const bool named = phased && !s.what.empty() && line.size() + name_room <= width;
	const std::size_t used = named ? name_room : 0;
	if (s.rate > 0) {
		const std::string rate = ", " + mib(s.rate) + " MiB/s";
		if (used + line.size() + rate.size() <= width) {
			line += rate;
			const std::string left =
				s.total > s.done
					? ", " +
						  clock_text(static_cast<double>(s.total - s.done) /
							     s.rate) +
						  " left"
					: "";
			if (used + line.size() + left.size() <= width)
				line += left;
		}
	}
	most = sure = line.size();
	if (!named)
		return line;
	std::string n = fitted(width - line.size() - 2, all, least);
	most += all + 2;
	sure += least + 2;
	return n + ": " + line;
}

// The fences keep the text's plain stores between the length's two, which a signal handler reads.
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

// Columns a line may take: one short of the terminal's, as filling them moves the cursor on some.
std::size_t line_width(int columns)
{
	const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns) - 1 : 0;
	return width < widest ? width : widest;
}

// On a terminal that reflows: erases the rows above the cursor's that the line surely fills at
// this width, the cursor left at the start of its first row.
std::string rows_above(int columns)
{
	std::string out;
	if (!s.reflows || s.sure == 0)
		return out;
	const std::size_t up = (s.sure - 1) / static_cast<std::size_t>(columns);
	if (up > 0)
		out = "\r\033[K";
	for (std::size_t i = 0; i < up; i++)
		out += "\033[A\033[K";
	return out;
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
	const int columns = sys::terminal_of(stderr).columns;
	if (columns <= 1)
		return; // sent to the background: not a byte
	// Never wider than the narrowest seen: narrowed again, a terminal cuts or reflows nothing.
	if (s.narrowest == 0 || columns < s.narrowest)
		s.narrowest = columns;
	std::size_t n = 0;
	std::size_t sure = 0;
	std::string line = compose(line_width(s.narrowest), n, sure);
	if (s.controls) {
		line = rows_above(columns) + "\r" + line + "\033[K";
		s.shown = n;
		s.sure = sure;
		set_erase(sure);
	} else {
		// The old line as now shown, cut by any narrowing: spaces past it would wrap.
		const std::size_t room = line_width(columns);
		const std::size_t before = s.shown < room ? s.shown : room;
		if (n < before)
			line.append(before - n, ' ');
		line.insert(0, 1, '\r');
		s.shown = n > before ? n : before;
		set_erase(s.shown);
	}
	std::fputs(line.c_str(), stderr);
	std::fflush(stderr);
}

} // namespace

// Swapped, the two names would show in the other order: no harm.
void name(const char *a, const char *b) // NOLINT(bugprone-easily-swappable-parameters)
{
	if (!s.decided) {
		s.decided = true;
		const char *v = std::getenv("DCS_PROGRESS");
		const sys::screen t = sys::terminal_of(stderr);
		s.on = v != nullptr && std::strcmp(v, "1") == 0 && t.columns > 0;
		s.started = steady::now();
		s.controls = t.controls;
		s.reflows = t.reflows;
		if (s.on)
			sys::erase_on_interrupt(erase_text, &erase_len);
	}
	if (!s.on)
		return;
	s.what = a;
	if (b != nullptr)
		s.what += std::string(" + ") + b;
}

void begin(phase p, std::uint64_t total)
{
	if (!s.on)
		return;
	s.now = p;
	s.total = total;
	s.done = 0;
	s.done_drawn = 0;
	s.rate = 0;
	s.phase_started = steady::now();
}

void add(std::uint64_t n)
{
	if (!s.on)
		return;
	s.done += n;
	const steady::time_point t = steady::now();
	if (t - s.started < first_after || (s.done_drawn != 0 && t - s.drawn < every))
		return;
	draw(t);
}

void clear()
{
	if (!s.on || s.shown == 0)
		return;
	const int columns = sys::terminal_of(stderr).columns;
	if (columns == 0)
		return;
	if (s.controls) {
		std::fputs((rows_above(columns) + "\r\033[K").c_str(), stderr);
	} else {
		// The erase a signal would write, cut to a terminal narrowed since.
		if (s.shown > line_width(columns))
			set_erase(line_width(columns));
		std::fwrite(erase_text, 1, static_cast<std::size_t>(erase_len), stderr);
	}
	std::fflush(stderr);
	s.shown = 0;
	s.sure = 0;
	erase_len = 0;
}

} // namespace sysio::progress
