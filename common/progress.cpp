// The progress line, drawn in place and erased (erase in line, or spaces) as if never shown.
#include "progress.h"
#include "platform.h"

#include <algorithm>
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
// The least of the name that is worth showing, "..." and 9 characters.
constexpr std::size_t least_name = 12;

// Text as shown, and the columns it may take, and surely takes.
struct glyphs {
	std::string text;
	std::size_t most = 0;
	std::size_t least = 0;
};

struct state {
	bool decided = false;
	bool on = false;           // asked for, on a terminal
	std::vector<glyphs> what;  // the name, character by character
	std::size_t what_most = 0; // its columns, at most
	phase now = phase::reading;
	std::uint64_t total = 0;
	std::uint64_t done = 0;
	steady::time_point started;
	steady::time_point phase_started;
	steady::time_point drawn;
	std::uint64_t done_drawn = 0;
	double rate = 0;       // bytes a second, smoothed
	sys::screen term;      // its kind: ECMA-48's erase in line, reflowing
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

// ", m:ss left" at the rate, nothing where the total is not known.
std::string time_left()
{
	if (s.total <= s.done)
		return "";
	const double seconds = static_cast<double>(s.total - s.done) / s.rate;
	const auto n = static_cast<unsigned long long>(std::llround(seconds));
	char b[48];
	std::snprintf(b, sizeof b, ", %llu:%02llu left", n / 60, n % 60);
	return b;
}

// The character at t[i] as shown, i moved past it. ASCII and U+00A0 to U+02FF (but the soft
// hyphen) take one column; others two at most (one below U+0800), maybe none; a control or bad
// UTF-8: '?'. The second byte's range rules out overlong forms, surrogates and past U+10FFFF.
glyphs glyph_at(const std::string &t, std::size_t &i)
{
	const auto at = [&t](std::size_t k) { return static_cast<unsigned char>(t[k]); };
	const unsigned c = at(i);
	const std::size_t len = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
	const unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
	const unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
	bool whole = c < 0x80 || (c >= 0xC2 && c <= 0xF4 && i + len <= t.size() &&
				  at(i + 1) >= lo && at(i + 1) <= hi);
	unsigned cp = len == 1 ? c : c & (0x3Fu >> (len - 1));
	for (std::size_t k = 1; whole && k < len; k++) {
		whole = (at(i + k) & 0xC0) == 0x80;
		cp = (cp << 6) | (at(i + k) & 0x3F);
	}
	i += whole ? len : 1;
	if (!whole || cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
		return {"?", 1, 1};
	return {t.substr(i - len, len), cp < 0x800 ? 1U : 2U, cp <= 0x2FF && cp != 0xAD ? 1U : 0U};
}

// "name: phase done of total MiB, rate MiB/s, m:ss left", as known, in at most width columns: too
// long, the time left goes first, then rate, name, phase; only the name is cut, from its front.
// Nothing where not even the MiB fit.
glyphs compose(std::size_t width)
{
	std::string line = mib(static_cast<double>(s.done)) +
			   (s.total != 0 ? " of " + mib(static_cast<double>(s.total)) : "") +
			   " MiB";
	if (line.size() > width)
		return {};
	const std::string phased = phase_text[static_cast<int>(s.now)] + (" " + line);
	const std::size_t name_room = std::min(s.what_most, least_name) + 2;
	const bool named = !s.what.empty() && phased.size() + name_room <= width;
	if (phased.size() <= width)
		line = phased;
	const std::size_t used = named ? name_room : 0;
	const std::string rate = ", " + mib(s.rate) + " MiB/s";
	if (s.rate > 0 && used + line.size() + rate.size() <= width) {
		line += rate;
		const std::string left = time_left();
		if (used + line.size() + left.size() <= width)
			line += left;
	}
	if (!named)
		return {line, line.size(), line.size()};
	// The name whole, or its end after "...", in the room left.
	const std::size_t room = width - line.size() - 2;
	glyphs n;
	std::size_t from = 0;
	if (s.what_most > room) {
		n = {"...", 3, 3};
		for (std::size_t cut = s.what_most; cut > room - 3; from++)
			cut -= s.what[from].most;
	}
	for (std::size_t k = from; k < s.what.size(); k++) {
		n.text += s.what[k].text;
		n.most += s.what[k].most;
		n.least += s.what[k].least;
	}
	return {n.text + ": " + line, n.most + 2 + line.size(), n.least + 2 + line.size()};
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
	return std::min(static_cast<std::size_t>(std::max(columns, 1) - 1), widest);
}

// What puts line in place of the one shown, now the one a signal erases.
std::string over(const glyphs &line, int columns)
{
	if (s.term.controls) {
		// Reflowed: first each row that the old line surely fills at this width, bottom up.
		const std::size_t up = s.term.reflows && s.sure > 0
					       ? (s.sure - 1) / static_cast<std::size_t>(columns)
					       : 0;
		std::string out = up > 0 ? "\r\033[K" : "";
		for (std::size_t i = 0; i < up; i++)
			out += "\033[A\033[K";
		out += "\r" + line.text + "\033[K";
		s.shown = line.most;
		s.sure = line.least;
		set_erase(line.least);
		return out;
	}
	// The old line as now shown, cut by any narrowing: spaces past it would wrap.
	const std::size_t before = std::min(s.shown, line_width(columns));
	s.shown = std::max(line.most, before);
	set_erase(s.shown);
	return "\r" + line.text + std::string(s.shown - line.most, ' ');
}

} // namespace

// Swapped, the two names would show in the other order: no harm.
void name(const char *a, const char *b) // NOLINT(bugprone-easily-swappable-parameters)
{
	if (!s.decided) {
		s.decided = true;
		const char *v = std::getenv("DCS_PROGRESS");
		s.term = sys::terminal_of(stderr);
		s.on = v != nullptr && std::strcmp(v, "1") == 0 && s.term.columns > 0;
		s.started = steady::now();
		if (s.on)
			sys::erase_on_interrupt(erase_text, &erase_len);
	}
	if (!s.on)
		return;
	const std::string what = std::string(a) + (b != nullptr ? std::string(" + ") + b : "");
	s.what.clear();
	s.what_most = 0;
	for (std::size_t i = 0; i < what.size();) {
		s.what.push_back(glyph_at(what, i));
		s.what_most += s.what.back().most;
	}
}

void begin(phase p, std::uint64_t total)
{
	s.now = p;
	s.total = total;
	s.done = s.done_drawn = 0;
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
	std::fputs(over(compose(line_width(s.narrowest)), columns).c_str(), stderr);
	std::fflush(stderr);
}

void clear()
{
	if (!s.on || s.shown == 0)
		return;
	const int columns = sys::terminal_of(stderr).columns;
	if (columns == 0)
		return;
	// Spaces leave the cursor past them: a CR after, as in the erase a signal writes.
	std::fputs((over({}, columns) + (s.term.controls ? "" : "\r")).c_str(), stderr);
	std::fflush(stderr);
	s.shown = 0;
	erase_len = 0;
}

} // namespace sysio::progress
