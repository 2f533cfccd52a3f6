// Inputs as standard C++ can hold them: in a buffer, never mapped, and
// noted by name, with what std::filesystem tells: size, modification
// time and links, no change time.
#include "platform.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace sysio {

namespace {

bool state_of(const char *path, stamp &s)
{
	std::error_code ec;
	if (!fs::is_regular_file(path, ec))
		return false;
	const std::uintmax_t size = fs::file_size(path, ec);
	if (ec)
		return false;
	const fs::file_time_type t = fs::last_write_time(path, ec);
	if (ec)
		return false;
	const std::uintmax_t links = fs::hard_link_count(path, ec);
	if (ec)
		return false;
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
	s.size = static_cast<std::int64_t>(size);
	s.modified_s = static_cast<std::int64_t>(ns.count() / 1000000000);
	s.modified_ns = static_cast<long>(ns.count() % 1000000000);
	s.links = static_cast<std::uint64_t>(links);
	return true;
}

} // namespace

void impl::note(std::FILE *, const char *path, stamp &s)
{
	s = stamp{};
	s.noted = state_of(path, s);
	s.path = s.noted ? path : nullptr;
}

bool impl::note_again(const stamp &s, stamp &now)
{
	return state_of(s.path, now);
}

// Standard C++ can tell no writer, and has no temporary file to copy to:
// past the budget every file is read as the outputs are written.
bool impl::kept_as_read(std::FILE *, stamp &)
{
	return true;
}

impl::mapped impl::map_file(std::FILE *, std::size_t, view &)
{
	return mapped::unavailable; // standard C++ maps nothing
}

} // namespace sysio
