// Files on Windows: names arrive and are opened as wide characters, so
// that any script works, and lengths are measured with 64-bit seeks.
// Paths travel through the programs as UTF-8.
#include "platform.h"
#include "seek.h"
#include "sysio.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <windows.h>

#include <shellapi.h>

namespace fs = std::filesystem;

namespace sysio {

namespace {

std::wstring widen(const char *s)
{
	const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
	if (n <= 0)
		return std::wstring();
	std::wstring w(static_cast<std::size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, &w[0], n);
	w.resize(static_cast<std::size_t>(n - 1));
	return w;
}

std::FILE *open(const char *path, const wchar_t *mode)
{
	const std::wstring w = widen(path);
	if (w.empty()) {
		errno = ENOENT;
		return nullptr;
	}
	return _wfopen(w.c_str(), mode);
}

} // namespace

void start(int argc, char **argv)
{
	// The runtime's argv went through the ANSI code page, which turns
	// what it cannot hold into '?'.
	int n = 0;
	wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
	if (w == nullptr || n != argc)
		return;
	for (int i = 0; i < argc; i++) {
		const int len =
			WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
		if (len <= 0)
			continue;
		auto *s = static_cast<char *>(std::malloc(static_cast<std::size_t>(len)));
		if (s == nullptr)
			continue;
		WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s, len, nullptr, nullptr);
		argv[i] = s;
	}
}

std::FILE *open_input(const char *path)
{
	std::error_code ec;
	if (fs::is_directory(fs::path(widen(path)), ec)) {
		errno = EISDIR;
		return nullptr;
	}
	return open(path, L"rb");
}

std::FILE *open_output(const char *path)
{
	return open(path, L"wb");
}

std::int64_t impl::length(std::FILE *f, const char *)
{
	if (_fseeki64(f, 0, SEEK_END) != 0)
		return unmeasured; // it cannot move: a pipe
	const std::int64_t n = _ftelli64(f);
	if (n >= 0 && _fseeki64(f, 0, SEEK_SET) == 0)
		return n;
	// Read as a stream, from its start.
	return _fseeki64(f, 0, SEEK_SET) == 0 ? unmeasured : unreadable;
}

bool seek(std::FILE *f, std::uint64_t pos)
{
	return pos <= static_cast<std::uint64_t>(INT64_MAX) &&
	       _fseeki64(f, static_cast<std::int64_t>(pos), SEEK_SET) == 0;
}

std::int64_t size_of(const char *path)
{
	std::error_code ec;
	const fs::path p(widen(path));
	if (!fs::is_regular_file(p, ec))
		return -1;
	const std::uintmax_t n = fs::file_size(p, ec);
	return ec || n > std::uintmax_t{INT64_MAX} ? -1 : static_cast<std::int64_t>(n);
}

// Standard C++ tells no devices apart: an output of the input's size is
// taken for it wherever it is.
bool same_device(const char *, const char *)
{
	return false;
}

// A disk file only: pipes have no names a user would give, and the
// console's (CON, CONOUT$) are devices.
bool names_stdout(const char *path)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_DISK)
		return false;
	const std::wstring w = widen(path);
	if (w.empty())
		return false;
	HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	BY_HANDLE_FILE_INFORMATION a{}, b{};
	const bool same =
		GetFileInformationByHandle(h, &a) && GetFileInformationByHandle(out, &b) &&
		a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
		a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
	CloseHandle(h);
	return same;
}

bool same_file(const char *a, const char *b)
{
	std::error_code ec;
	const fs::path pa(widen(a)), pb(widen(b));
	return fs::is_regular_file(pa, ec) && fs::equivalent(pa, pb, ec) && !ec;
}

} // namespace sysio
