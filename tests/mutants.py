"""Shows that the tests reach the checks they are for.

Each mutant removes or breaks one check in a copy of the source tree. CMake
configures and builds the copy as it did the build under test (the same
generator, compiler, build type and flags, given as the arguments: CMake's
command, then its options), with SYSIO_PORTABLE for the plain build's
mutants, so that sources and flags cannot drift from the real build.
Every test file then runs against the mutant's programs, the ones that
kill most mutants soonest first, each stopping at its first failure, until
one fails. Every mutant must make one fail. The fault library and the
FUSE file system are the build's own (FAULT_LIB, EIOFS), as for the tests.

To add a mutant, add a line to MUTANTS: the file, a text found exactly
once in it, what replaces that text, and what the mutant breaks (starting
with "portable:" for a check of the plain standard C++ build). A text that
is not found once is reported as such, and fails the check.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# file, text to find (once), replacement, what the mutant breaks
MUTANTS = [
    ("splitter/main.cpp", "\tif (g == sysio::got::no_memory && !direct)\n\t\texit_fail(msg_memory);\n", "",
     "parlow: an input neither held nor safe to read as written taken on"),
    ("splitter/main.cpp", "if (g == sysio::got::short_read)\n\t\texit_fail(msg_read)",
     "if (false)\n\t\texit_fail(msg_read)", "parlow: short read ignored"),
    ("splitter/main.cpp", "no_memory && len >= 0 && !named", "no_memory && !named",
     "parlow: a stream past the budget read as if it had offsets"),
    ("splitter/main.cpp", "if (p == sysio::put::write_failed)\n\t\texit_fail(msg_write_left)",
     "if (false)\n\t\texit_fail(msg_write_left)", "parlow: left write failure ignored"),
    ("splitter/main.cpp", "if (p == sysio::put::write_failed)\n\t\texit_fail(msg_write_right)",
     "if (false)\n\t\texit_fail(msg_write_right)", "parlow: right write failure ignored"),
    ("splitter/main.cpp", "pad);\n\tif (p == sysio::put::read_failed)\n\t\texit_fail(msg_read);\n\tif (p == sysio::put::write_failed)\n\t\texit_fail(msg_write_left)",
     "pad);\n\tif (p == sysio::put::write_failed)\n\t\texit_fail(msg_write_left)",
     "parlow: a failed read on the left pass ignored"),
    ("splitter/main.cpp", "pad);\n\tif (p == sysio::put::read_failed)\n\t\texit_fail(msg_read);\n\tif (p == sysio::put::write_failed)\n\t\texit_fail(msg_write_right)",
     "pad);\n\tif (p == sysio::put::write_failed)\n\t\texit_fail(msg_write_right)",
     "parlow: a failed read on the right pass ignored"),
    ("splitter/main.cpp", "if (std::fclose(lo) != 0)", "if (std::fclose(lo) != 0 && false)",
     "parlow: left close failure ignored"),
    ("splitter/main.cpp", "if (std::fclose(ro) != 0)", "if (std::fclose(ro) != 0 && false)",
     "parlow: right close failure ignored"),
    ("splitter/main.cpp", "if (lo == nullptr)", "if (false)", "parlow: left open failure ignored"),
    ("splitter/main.cpp", "if (ro == nullptr ||", "if (false ||", "parlow: right open failure ignored"),
    ("splitter/main.cpp", "\tif (sysio::same_file(argv[2], argv[3]))\n\t\texit_fail(msg_create_right);\n",
     "", "parlow: one file for both outputs found only once the left one is emptied"),
    ("splitter/main.cpp", "if (ro == nullptr || sysio::same_file(argv[2], argv[3]))",
     "if (ro == nullptr)", "parlow: one new file for both outputs not found"),
    ("joiner/main2.cpp", "\tif (lg == sysio::got::no_memory && !direct)\n\t\texit_fail(msg_memory_left);\n", "",
     "kestry: a left buffer refused and no safe way round it ignored"),
    ("joiner/main2.cpp", "if (lg == sysio::got::short_read)\n\t\texit_fail(msg_read_left)",
     "if (false)\n\t\texit_fail(msg_read_left)", "kestry: left short read ignored"),
    ("joiner/main2.cpp", "if (rg == sysio::got::short_read)\n\t\t\texit_fail(msg_read_right)",
     "if (false)\n\t\t\texit_fail(msg_read_right)", "kestry: right short read ignored"),
    ("joiner/main2.cpp", "if (rg == sysio::got::no_memory)\n\t\t\texit_fail(msg_memory_right)",
     "if (false)\n\t\t\texit_fail(msg_memory_right)", "kestry: a right buffer refused ignored"),
    ("joiner/main2.cpp", "if (p == sysio::put::write_failed)\n\t\texit_fail(msg_write)",
     "if (false)\n\t\texit_fail(msg_write)", "kestry: write failure ignored"),
    ("joiner/main2.cpp", "if (p == sysio::put::read_failed)\n\t\texit_fail(msg_read_left)",
     "if (false)\n\t\texit_fail(msg_read_left)", "kestry: a failed left read as the output is written ignored"),
    ("joiner/main2.cpp", "if (p == sysio::put::right_read_failed)\n\t\texit_fail(msg_read_right)",
     "if (false)\n\t\texit_fail(msg_read_right)", "kestry: a failed right read as the output is written ignored"),
    ("joiner/main2.cpp", "if (std::fclose(out) != 0)", "if (std::fclose(out) != 0 && false)",
     "kestry: close failure ignored"),
    ("joiner/main2.cpp", "if (out == nullptr)", "if (false)", "kestry: output open failure ignored"),
    ("common/sysio.cpp", "\t\tif (r < 0)\n\t\t\treturn false;\n\t\tif (r == 0)\n\t\t\tbreak;",
     "\t\tif (r <= 0)\n\t\t\tbreak;", "read errors taken for the end of the input"),
    ("common/sysio.cpp", "\t\tb.size += static_cast<std::size_t>(r);\n\t}",
     "\t\tb.size += static_cast<std::size_t>(r);\n\t\tbreak;\n\t}", "a short read not carried on"),
    ("common/sysio.cpp", "\tif (n >= 0) {", "\tif (false) {",
     "a measured input read past its measure"),
    ("common/sysio.cpp", "\tif (p == nullptr)\n\t\treturn false;\n\tb.data",
     "\tif (p == nullptr)\n\t\treturn true;\n\tb.data", "a refused mapping taken as obtained"),
    ("common/copy_posix.cpp", "\t\t\treturn i;\n", "\t\t\treturn k;\n", "writev errors ignored"),
    ("common/copy_posix.cpp", "\t\t\tv[i].iov_len -= left;", "",
     "a partial writev resumed at the wrong place"),
    ("common/files_posix.cpp", "\tstd::signal(SIGPIPE, SIG_IGN);\n", "",
     "a write into a pipe with no reader kills"),
    ("common/files_posix.cpp", "\tstd::signal(SIGXFSZ, SIG_IGN);\n", "",
     "a write past the file size limit kills"),
    ("common/files_posix.cpp", "open(\"/\", O_RDONLY | O_DIRECTORY);", "open(\"/dev/null\", O_RDONLY);",
     "a closed standard descriptor opens as an empty file"),
    ("common/files_posix.cpp", "S_ISREG(st.st_mode) && st.st_size == 0", "st.st_size == 0",
     "a device that measures 0 read as an endless stream"),
    ("splitter/main.cpp", "sysio::same_file(argv[1], argv[2]) ||", "",
     "parlow: a left output that names the input read as it is written"),
    ("splitter/main.cpp", " || sysio::same_file(argv[1], argv[3]);", ";",
     "parlow: a right output that names the input read as it is written"),
    ("joiner/main2.cpp", "left_named = sysio::same_file(argv[1], argv[3]);", "left_named = false;",
     "kestry: an output that names the left input read as it is written"),
    ("joiner/main2.cpp", "right_named = sysio::same_file(argv[2], argv[3]);", "right_named = false;",
     "kestry: an output that names the right input read as it is written"),
    ("joiner/main2.cpp", "\tif (rlen >= 0 && rlen < len)\n\t\texit_fail(msg_read_right);\n", "",
     "kestry: a short right file found only once the output is emptied"),
    ("joiner/main2.cpp", "if (!held && rlen < 0) {", "if (false) {",
     "kestry: a right stream read as if it had offsets"),
    ("common/sysio.cpp", "if (n > b.limit ||", "if (", "the memory budget ignored"),
    ("common/sysio.cpp", "std::getenv(\"DCS_MEMORY\")", "nullptr", "DCS_MEMORY ignored"),
    ("common/copy_posix.cpp", "if (result != put::write_failed && !m.drain())",
     "if (result == put::done && !m.drain())", "blocks read before a failed read dropped"),
    ("common/copy_posix.cpp", "\t\t\t\tif (r < 0 && errno == EINVAL) {\n\t\t\t\t\tsplice_out = false;",
     "\t\t\t\tif (false) {\n\t\t\t\t\tsplice_out = false;", "no way round an output that takes no splice"),
    ("common/copy_posix.cpp", "\t\t\t\tif (r < 0 && errno == EINVAL) {\n\t\t\t\t\tsplice_in = false;",
     "\t\t\t\tif (false) {\n\t\t\t\t\tsplice_in = false;", "no way round an input that gives no splice"),
    ("common/copy_posix.cpp", "if (r < 0 && errno == EAGAIN && held > 0) {",
     "if (false) {", "a pipe out of room taken for a failed read"),
    ("common/copy_posix.cpp", "\t\t\tif (r <= 0)\n\t\t\t\treturn put::read_failed;",
     "\t\t\tif (r <= 0)\n\t\t\t\tbreak;", "a block read that fails or ends early ignored"),
    ("common/sysio.cpp", "\t\t\tif (r == 0)\n\t\t\t\treturn got::all;\n", "\t\t\treturn got::all;\n",
     "a stream longer than the budget cut off at it"),
    ("common/sysio.cpp", "b.cap + (more < room ? more : room)", "b.cap + more",
     "a stream grown past what is left of the budget"),
    ("common/files_posix.cpp", "pread(fd, &probe, 1, 0) == 0 ? 0 : -1", "-1",
     "an empty file read as a stream"),
    ("common/files_posix.cpp", "S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev",
     "false", "one disk under two names taken for two files"),
    ("common/sysio.cpp", "if (m == impl::mapped::read_failed)\n\t\t\treturn got::short_read;",
     "if (false)\n\t\t\treturn got::short_read;", "an input that cannot be read in ignored"),
    ("common/memory_posix.cpp", "const bool unreadable = errno == EFAULT;",
     "const bool unreadable = false;", "an unreadable input taken for one that cannot be mapped"),
    ("common/memory_posix.cpp", "\tif (r == 0) {", "\tif (true) {",
     "a mapping used though it could not be read in"),
    ("common/copy_posix.cpp", "if (errno == EFAULT && at < g.blocks)", "if (false)",
     "an input cut short under the run reported as a failed write"),
    ("common/copy_posix.cpp", "g.from(at) == 0 ? put::read_failed : put::right_read_failed",
     "put::read_failed", "a right input cut short under the run reported as the left"),
    ("joiner/main2.cpp", "len < 0 && !right_named &&", "len < 0 &&",
     "kestry: a left stream spilled though the output would replace the right input"),
    ("joiner/main2.cpp", "\t\tif (s == sysio::got::no_memory)\n\t\t\texit_fail(msg_memory_right);\n",
     "", "kestry: a right stream that no temporary file takes read all the same"),
    ("joiner/main2.cpp", "s == sysio::got::short_read || moved < len", "s == sysio::got::short_read",
     "kestry: a right stream shorter than the left taken on"),
    ("common/copy_posix.cpp", "\t\t\t\treturn got::no_memory; // the file is full",
     "\t\t\t\tbreak; // the file is full", "a stream cut short where its temporary file is full"),
    ("common/copy_posix.cpp", "\t\tunlink(name.c_str());\n", "",
     "a named temporary file left behind"),
    ("common/copy_posix.cpp", "if (fd >= 0 || (errno != EOPNOTSUPP", "if (true || (errno != EOPNOTSUPP",
     "no way round a folder without unnamed files"),
    ("common/copy_posix.cpp", "if (put_all && b.over >= 0 && n < most) {", "if (false) {",
     "the byte that showed a stream goes on lost"),
    # The plain standard C++ build:
    ("common/sysio_std.cpp", "std::fread(buf + filled, 1, block_size, g.file[s]) != block_size",
     "(std::fread(buf + filled, 1, block_size, g.file[s]) & 0) != 0",
     "portable: a block read that fails ignored"),
    ("common/sysio_std.cpp", "\treturn std::fflush(f) == 0 ? put::done", "\tstd::fflush(f);\n\treturn true ? put::done",
     "portable: a failed flush of an output ignored"),
    ("common/sysio_std.cpp", "\tif (r == 0 && std::ferror(f))\n\t\treturn -1;", "",
     "portable: read errors taken for the end of the input"),
    ("common/sysio_std.cpp", "\t\tif (std::fwrite(p, 1, n, f) != n)\n\t\t\treturn put::write_failed;",
     "\t\tstd::fwrite(p, 1, n, f);", "portable: a failed fwrite ignored"),
]

# The test files that kill most mutants soonest come first; any other
# test_*.py file runs after these.
FIRST = ["test_faults.py", "test_common.py", "test_parlow.py", "test_kestry.py", "test_direct.py",
         "test_budget.py", "test_spill.py", "test_streams.py", "test_held.py", "test_batch.py",
         "test_roundtrip.py", "test_large.py"]
# Longer than any test file takes; a mutant that makes a run hang is
# caught by the harness's own time limits before this.
FILE_TIMEOUT = 900


def test_files():
    found = sorted(f for f in os.listdir(HERE) if f.startswith("test_") and f.endswith(".py"))
    return [f for f in FIRST if f in found] + [f for f in found if f not in FIRST]


def copy_tree(dest):
    """The source tree, without git's files and build folders."""
    def ignore(folder, names):
        return [n for n in names if n in (".git", "__pycache__")
                or os.path.isfile(os.path.join(folder, n, "CMakeCache.txt"))]
    shutil.copytree(ROOT, dest, symlinks=True, ignore=ignore)


def build(src, out, portable, cmake):
    """Configures src into out as the build under test, and builds the
    programs; the output of the step that failed, or None."""
    steps = [[cmake[0], "-S", src, "-B", out, *cmake[1:], "-DBUILD_TESTING=OFF",
              f"-DSYSIO_PORTABLE={'ON' if portable else 'OFF'}"],
             [cmake[0], "--build", out, "--target", "parlow", "kestry"]]
    for step in steps:
        p = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            return p.stdout.decode(errors="replace")
    return None


def run_file(bindir, portable, test):
    """Runs one test file against the programs in bindir, stopping at its
    first failure; None where it passes, else what failed."""
    env = dict(os.environ, PARLOW=os.path.join(bindir, "parlow"),
               KESTRY=os.path.join(bindir, "kestry"), PYTHONDONTWRITEBYTECODE="1")
    env.pop("PORTABLE", None)
    if portable:
        env["PORTABLE"] = "1"
    try:
        p = subprocess.run([sys.executable, os.path.join(HERE, test), "--failfast"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=FILE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"{test} did not end"  # a mutant that hangs is caught too
    return None if p.returncode == 0 else f"{test}:\n{p.stderr.decode(errors='replace')}"


def first_failure(bindir, portable):
    """The first test file that fails against the programs in bindir; None
    where all pass."""
    for test in test_files():
        if run_file(bindir, portable, test) is not None:
            return test
    return None


def try_mutant(tmp, cmake, i, mutant):
    """Builds and tests one mutant; (report line, whether it went unnoticed)."""
    path, old, new, what = mutant
    portable = what.startswith("portable:")
    src = os.path.join(tmp, f"m{i}")
    copy_tree(src)
    if not os.path.isfile(os.path.join(src, path)):
        return f"NOT FOUND mutant {i} ({what}): there is no file {path}", True
    with open(os.path.join(src, path)) as f:
        text = f.read()
    found = text.count(old)
    if found != 1:
        return (f"NOT FOUND mutant {i} ({what}): its text is found {found} times in {path}, "
                f"not once:\n    {old!r}"), True
    with open(os.path.join(src, path), "w") as f:
        f.write(text.replace(old, new))
    out = os.path.join(src, "build")
    failed = build(src, out, portable, cmake)
    if failed is not None:
        return f"mutant {i} ({what}) does not build:\n{failed}", True
    failed = first_failure(out, portable)
    shutil.rmtree(src, ignore_errors=True)
    if failed is None:
        return f"SURVIVED  {what}", True
    return f"killed    {what} (by {failed})", False


def check_base(tmp, cmake, portable):
    """The unchanged sources, built as the mutants are: every test file must
    pass, or the mutants show nothing."""
    src = os.path.join(tmp, f"base{int(portable)}")
    copy_tree(src)
    out = os.path.join(src, "build")
    failed = build(src, out, portable, cmake)
    if failed is not None:
        return f"the unchanged sources do not build:\n{failed}"
    with concurrent.futures.ThreadPoolExecutor(len(test_files())) as ex:
        for failed in ex.map(lambda t: run_file(out, portable, t), test_files()):
            if failed is not None:
                return "the tests fail on the unchanged sources: " + failed
    return None


def main():
    if not os.environ.get("FAULT_LIB"):
        print("no fault library: nothing to show")
        return 0
    cmake = sys.argv[1:] or ["cmake", "-DCMAKE_BUILD_TYPE=Release"]
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="mutants-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(2) as ex:
            for failed in ex.map(lambda p: check_base(tmp, cmake, p), (False, True)):
                if failed is not None:
                    print(failed)
                    return 1
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as ex:
            results = list(ex.map(lambda m: try_mutant(tmp, cmake, *m), enumerate(MUTANTS)))
    failed = 0
    for line, survived in results:
        print(line)
        failed += survived
    print(f"{len(MUTANTS)} mutants in {time.monotonic() - start:.0f} s")
    print(f"{len(MUTANTS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
