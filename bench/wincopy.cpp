// The yardstick for the Windows build under wine: a plain copy of the same
// bytes by the system, under the same launcher. wincopy FROM TO
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
	return argc == 3 && CopyFileW(argv[1], argv[2], FALSE) ? 0 : 1;
}
