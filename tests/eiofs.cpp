// A file system of one read-only file, "f", whose bytes are those of a
// backing file, except that every read that touches bytes [lo, hi) fails
// with EIO, as a disk with a bad stretch would. For the tests only.
//
//     eiofs BACKING LO HI MOUNTPOINT [fuse options]
//
// It runs in the foreground until it is unmounted.
#define FUSE_USE_VERSION 31

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int backing = -1;
off_t size, lo, hi;

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	static_cast<void>(fi);
	std::memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, "/f") != 0)
		return -ENOENT;
	st->st_mode = S_IFREG | 0444;
	st->st_nlink = 1;
	st->st_size = size;
	return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
	       struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
	static_cast<void>(off), static_cast<void>(fi), static_cast<void>(flags);
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buf, "f", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
	if (strcmp(path, "/f") != 0)
		return -ENOENT;
	if ((fi->flags & O_ACCMODE) != O_RDONLY)
		return -EACCES;
	return 0;
}

int fs_read(const char *path, char *buf, size_t n, off_t off, struct fuse_file_info *fi)
{
	static_cast<void>(path), static_cast<void>(fi);
	if (off < hi && off + static_cast<off_t>(n) > lo)
		return -EIO;
	const ssize_t r = pread(backing, buf, n, off);
	return r < 0 ? -errno : static_cast<int>(r);
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 5) {
		std::fprintf(stderr, "usage: eiofs BACKING LO HI MOUNTPOINT [fuse options]\n");
		return 2;
	}
	backing = open(argv[1], O_RDONLY);
	struct stat st;
	if (backing < 0 || fstat(backing, &st) != 0) {
		std::perror(argv[1]);
		return 1;
	}
	size = st.st_size;
	lo = std::strtoll(argv[2], nullptr, 10);
	hi = std::strtoll(argv[3], nullptr, 10);
	struct fuse_operations ops = {};
	ops.getattr = fs_getattr;
	ops.open = fs_open;
	ops.read = fs_read;
	ops.readdir = fs_readdir;
	// fuse_main sees: eiofs -f MOUNTPOINT [options]
	static char foreground[] = "-f";
	char *args[64];
	int n = 0;
	args[n++] = argv[0];
	args[n++] = foreground;
	for (int i = 4; i < argc && n < 63; i++)
		args[n++] = argv[i];
	args[n] = nullptr;
	return fuse_main(n, args, &ops, nullptr);
}
