// The files the programs name: opened, and told apart so no output spoils an input or stdout.
#include "platform.h"
#include "sysio.h"

namespace sysio {

void start(int argc, char **argv)
{
	sys::start(argc, argv);
}

std::FILE *open_input(const char *path)
{
	return sys::open_file(path, false);
}

std::FILE *open_output(const char *path)
{
	return sys::open_file(path, true);
}

bool same_file(const char *a, const char *b)
{
	return sys::look_up(a, b).same;
}

std::int64_t size_of(const char *path)
{
	return sys::look_up(path, nullptr).size;
}

bool may_name(const char *output, const char *input_path, std::int64_t length)
{
	// same_file misses aliases on other devices; beside the input, one of its size is another.
	const sys::found f = sys::look_up(output, input_path);
	return f.same || (length >= 0 && !f.same_device && f.size == length);
}

} // namespace sysio
