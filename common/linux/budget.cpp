// The memory budget on Linux, from the system's own accounts: physical
// and available memory, the address-space limit, the control groups, and
// on a 32-bit process the address space still free; and the room left
// now, read again as a stream's buffer grows.
#include "platform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace sysio {

namespace {

// The start of a small file of the system's, or "" where there is none.
std::string text_of(const char *path)
{
	char text[8192];
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::string();
	const ssize_t len = read(fd, text, sizeof text);
	close(fd);
	return len > 0 ? std::string(text, static_cast<std::size_t>(len)) : std::string();
}

// The first number after key in the file at path (the whole file when key
// is empty), or none.
bool number_in(const char *path, std::uint64_t &n, const char *key = "")
{
	const std::string text = text_of(path);
	const char *p = *key != '\0' ? std::strstr(text.c_str(), key) : text.c_str();
	if (p == nullptr)
		return false;
	p += std::strlen(key);
	while (*p == ' ')
		p++;
	if (*p < '0' || *p > '9')
		return false; // "max": no limit
	n = std::strtoull(p, nullptr, 10);
	return true;
}

// What the control group at base + path, and each one above it, still let
// the process take: the least of their limits less what they use (their
// page cache among it) and the headroom.
std::uint64_t group_room(const std::string &base, std::string path, const char *limit,
			 const char *usage)
{
	std::uint64_t room = ~std::uint64_t{0};
	for (;;) {
		std::uint64_t max = 0, used = 0;
		if (number_in((base + path + "/" + limit).c_str(), max)) {
			number_in((base + path + "/" + usage).c_str(), used);
			const std::uint64_t left = impl::left_below(max, used);
			if (left < room)
				room = left;
		}
		const std::size_t slash = path.rfind('/');
		if (path.empty() || slash == std::string::npos)
			return room;
		path.resize(slash);
	}
}

// The room the process's control groups leave it: the unified hierarchy
// ("0::/path") and the older memory controller ("n:memory:/path").
std::uint64_t cgroup_room()
{
	std::uint64_t room = ~std::uint64_t{0};
	const std::string text = text_of("/proc/self/cgroup");
	for (const char *line = text.c_str(); *line != '\0';) {
		const std::size_t n = std::strcspn(line, "\n");
		const std::string l(line, n);
		line += n + (line[n] == '\n' ? 1 : 0);
		std::uint64_t r = room;
		if (l.compare(0, 3, "0::") == 0)
			r = group_room("/sys/fs/cgroup", l.substr(3), "memory.max",
				       "memory.current");
		else if (l.find(":memory:") != std::string::npos)
			r = group_room("/sys/fs/cgroup/memory", l.substr(l.find(":memory:") + 8),
				       "memory.limit_in_bytes", "memory.usage_in_bytes");
		if (r < room)
			room = r;
	}
	return room;
}

// The largest run of addresses that no mapping takes, from the process's
// own map: what one more mapping can have. Above the last mapping (the
// stack) there is next to nothing.
std::uint64_t largest_gap()
{
	const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return ~std::uint64_t{0};
	std::string text;
	char chunk[8192];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof chunk)) > 0)
		text.append(chunk, static_cast<std::size_t>(n));
	close(fd);
	std::uint64_t gap = 0, last_end = 0;
	for (const char *line = text.c_str(); *line != '\0';) {
		char *end = nullptr;
		const std::uint64_t lo = std::strtoull(line, &end, 16);
		const std::uint64_t hi = *end == '-' ? std::strtoull(end + 1, nullptr, 16) : lo;
		if (lo > last_end && lo - last_end > gap)
			gap = lo - last_end;
		if (hi > last_end)
			last_end = hi;
		line += std::strcspn(line, "\n");
		if (*line == '\n')
			line++;
	}
	return gap;
}

} // namespace

std::uint64_t impl::room()
{
	std::uint64_t room = ~std::uint64_t{0};
	std::uint64_t total = 0, avail = 0;
	if (number_in("/proc/meminfo", total, "MemTotal:") &&
	    number_in("/proc/meminfo", avail, "MemAvailable:") && total >= avail)
		room = impl::left_below(total * 1024, (total - avail) * 1024);
	const std::uint64_t group = cgroup_room();
	return group < room ? group : room;
}

std::uint64_t impl::system_budget()
{
	// Room left for what the program itself and the block buffers take.
	constexpr std::uint64_t slack = std::uint64_t{64} << 20;
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	const long pages = sysconf(_SC_PHYS_PAGES);
	std::uint64_t budget =
		pages > 0 ? static_cast<std::uint64_t>(pages) * page / 2 : ~std::uint64_t{0};
	const std::uint64_t now = room();
	if (now < budget)
		budget = now;
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		std::uint64_t used = 0; // address space taken now, in pages
		number_in("/proc/self/statm", used);
		const std::uint64_t taken = used * page + slack;
		const std::uint64_t left = rl.rlim_cur > taken ? rl.rlim_cur - taken : 0;
		if (left < budget)
			budget = left;
	}
	// A 32-bit process holds its inputs in one address space of 4 GiB or
	// less, each input in one piece.
	if (sizeof(void *) < 8) {
		const std::uint64_t gap = largest_gap();
		const std::uint64_t left = gap > slack ? gap - slack : 0;
		if (left < budget)
			budget = left;
	}
	return budget;
}

} // namespace sysio
