// A stand-in for Windows' fc /b, whose wine version compares nothing: the
// tests of the guide's cmd examples put it first on PATH. Its statuses
// are fc's: 0 the same bytes, 1 a difference, 2 a file that cannot be
// read; its lines are fc's too.
#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
	if (argc != 4 || std::strcmp(argv[1], "/b") != 0) {
		std::fputs("FC: this stand-in compares only as fc /b A B does\n", stderr);
		return 2;
	}
	std::FILE *a = std::fopen(argv[2], "rb");
	std::FILE *b = std::fopen(argv[3], "rb");
	if (a == nullptr || b == nullptr) {
		std::printf("FC: cannot open %s - No such file or folder\n",
			    a == nullptr ? argv[2] : argv[3]);
		return 2;
	}
	std::printf("Comparing files %s and %s\n", argv[2], argv[3]);
	bool differ = false;
	for (unsigned long at = 0;; at++) {
		const int x = std::fgetc(a);
		const int y = std::fgetc(b);
		if (x == EOF || y == EOF) {
			if (x != y) {
				std::printf("FC: %s longer than %s\n", x == EOF ? argv[3] : argv[2],
					    x == EOF ? argv[2] : argv[3]);
				differ = true;
			}
			break;
		}
		if (x != y) {
			std::printf("%08lX: %02X %02X\n", at, static_cast<unsigned>(x),
				    static_cast<unsigned>(y));
			differ = true;
		}
	}
	if (!differ)
		std::puts("FC: no differences encountered\n");
	return differ ? 1 : 0;
}
