"""Shows that the tests reach the checks they are for.

Each mutant removes or breaks one check. A few copies of the source tree
are configured and built once, as CMake did the build under test (the
same generator, compiler, build type and flags, given as the arguments:
CMake's command, then its options), with SYSIO_PORTABLE for the plain
build's mutants, so that sources and flags cannot drift from the real
build. A mutant changes one file in a copy, which builds again only that
file and the link, and the file is put back after. The test files then
run against the mutant's programs, the one known to catch it first, then
the ones that kill most mutants soonest, each stopping at its first
failure, until one fails. Every mutant must make one fail. The fault
library and the FUSE file system are the build's own (FAULT_LIB, EIOFS),
as for the tests.

CTest runs this once the whole suite has passed in the same build, so the
unchanged sources are not tested again; for the plain build's mutants,
the test file that killed one is run on the unchanged plain build too.

To add a mutant, add a line to MUTANTS: the file, a text found exactly
once in it, what replaces that text, and what the mutant breaks (starting
with "portable:" for a check of the plain standard C++ build); where one
test file catches it, add it to CAUGHT_BY. A text that is not found once
is reported as such, and fails the check.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# file, text to find (once), replacement, what the mutant breaks
MUTANTS = [
    # parlow's steps
    ('splitter/main.cpp', 'if (held != sysio::outcome::done)\n\t\texit_fail(message(held));',
     'if (false)\n\t\texit_fail(message(held));', 'parlow: an input that could not be held taken on'),
    ('splitter/main.cpp', '\tcase sysio::outcome::no_room:\n\t\treturn msg_memory;\n',
     '', 'parlow: want of room reported as a failed read'),
    ('splitter/main.cpp', '\tdefault: // the input failed\n\t\treturn msg_read;',
     '\tdefault:\n\t\treturn msg_memory;', 'parlow: a failed read reported as a want of room'),
    ('splitter/main.cpp', 'if (w != sysio::outcome::done)\n\t\texit_fail(message(w));',
     'if (false)\n\t\texit_fail(message(w));', 'parlow: a failed write of either channel ignored'),
    ('splitter/main.cpp', '\tcase sysio::outcome::first_output:\n\t\treturn msg_write_left;\n',
     '', 'parlow: a failed left write reported as another failure'),
    ('splitter/main.cpp', '\tcase sysio::outcome::second_output:\n\t\treturn msg_write_right;\n',
     '', 'parlow: a failed right write reported as a failed read'),
    ('splitter/main.cpp', 'if (std::fclose(lo) != 0)',
     'if (std::fclose(lo) != 0 && false)', 'parlow: left close failure ignored'),
    ('splitter/main.cpp', 'if (std::fclose(ro) != 0)',
     'if (std::fclose(ro) != 0 && false)', 'parlow: right close failure ignored'),
    ('splitter/main.cpp', 'if (lo == nullptr)',
     'if (false)', 'parlow: left open failure ignored'),
    ('splitter/main.cpp', 'if (ro == nullptr ||',
     'if (false ||', 'parlow: right open failure ignored'),
    ('splitter/main.cpp', 'standard_output) || sysio::same_file(argv[2], argv[3]))',
     'standard_output))', 'parlow: one file for both outputs found only once the left one is emptied'),
    ('splitter/main.cpp', 'if (ro == nullptr || sysio::same_file(argv[2], argv[3]))',
     'if (ro == nullptr)', 'parlow: one new file for both outputs not found'),
    ('splitter/main.cpp', 'sysio::may_name(argv[2], argv[1], len) ||',
     '', 'parlow: a left output that may name the input read as it is written'),
    ('splitter/main.cpp', ' || sysio::may_name(argv[3], argv[1], len);',
     ';', 'parlow: a right output that may name the input read as it is written'),
    # kestry's steps
    ('joiner/main2.cpp', 'if (lr != sysio::outcome::done)',
     'if (false)', 'kestry: a left input that could not be held taken on'),
    ('joiner/main2.cpp', 'if (rr != sysio::outcome::done)',
     'if (false)', 'kestry: a right input that could not be held taken on'),
    ('joiner/main2.cpp', '\treturn right ? msg_read_right : msg_read_left;',
     '\treturn right ? msg_memory_right : msg_memory_left;', 'kestry: a failed read reported as a want of room'),
    ('joiner/main2.cpp', 'if (w != sysio::outcome::done)',
     'if (false)', 'kestry: write failure ignored'),
    ('joiner/main2.cpp', '\tcase sysio::outcome::first_input:\n\t\treturn msg_read_left;\n',
     '', 'kestry: a failed left read as the output is written reported as a failed write'),
    ('joiner/main2.cpp', '\tcase sysio::outcome::second_input:\n\t\treturn msg_read_right;\n',
     '', 'kestry: a failed right read as the output is written reported as a failed write'),
    ('joiner/main2.cpp', 'if (std::fclose(out) != 0)',
     'if (std::fclose(out) != 0 && false)', 'kestry: close failure ignored'),
    ('joiner/main2.cpp', 'if (out == nullptr)',
     'if (false)', 'kestry: output open failure ignored'),
    ('joiner/main2.cpp', 'left_named = sysio::may_name(argv[3], argv[1], llen);',
     'left_named = false;', 'kestry: an output that may name the left input read as it is written'),
    ('joiner/main2.cpp', 'right_named = sysio::may_name(argv[3], argv[2], sysio::size_of(argv[2]));',
     'right_named = false;', 'kestry: an output that may name the right input read as it is written'),
    ('joiner/main2.cpp', '\tif (rlen >= 0 && rlen < len)\n\t\texit_fail(msg_read_right);\n',
     '', 'kestry: a short right file found only once the output is emptied'),
    ('joiner/main2.cpp', 'lterms.may_defer = !left_named && !right_named;',
     'lterms.may_defer = !left_named;', 'kestry: the left read as the output is written though the output replaces the right'),
    ('common/hold.cpp', 'beside_files ? 0 : t.memory',
     't.memory', 'kestry: the right held in memory while the left is read as the output is written'),
    # How an input is held
    ('common/hold.cpp', '\t\tif (r < 0)\n\t\t\treturn false;\n\t\tif (r == 0)\n\t\t\tbreak;',
     '\t\tif (r <= 0)\n\t\t\tbreak;', 'read errors taken for the end of the input'),
    ('common/hold.cpp', '\t\tprogress::add(static_cast<std::uint64_t>(r));\n\t}',
     '\t\tprogress::add(static_cast<std::uint64_t>(r));\n\t\tbreak;\n\t}', 'a short read not carried on'),
    ('common/hold.cpp', '\tif (n >= 0) {',
     '\tif (false) {', 'a measured input read past its measure'),
    ('common/hold.cpp', '\t\tif (p == nullptr)\n\t\t\treturn false;',
     '\t\tif (p == nullptr)\n\t\t\treturn !b.apart;', 'a refused buffer taken as obtained'),
    ('common/hold.cpp', '\t\tif (p == nullptr)\n\t\t\treturn false;\n\t\t*part[c]',
     '\t\tif (p == nullptr)\n\t\t\treturn b.apart;\n\t\t*part[c]', 'a refused half of a buffer taken apart taken as obtained'),
    ('common/hold.cpp', 'if (n > b.limit ||',
     'if (', 'the memory budget ignored'),
    ('common/hold.cpp', '\tif (r == 0)\n\t\treturn outcome::done;\n\tb.over',
     '\treturn outcome::done;\n\tb.over', 'a stream longer than the budget cut off at it'),
    ('common/hold.cpp', 'quarter,\n\t\t\t\t\t  b.limit - b.cap}',
     'quarter}', 'a stream grown past what is left of the budget'),
    ('common/hold.cpp', 'if (m == sys::went::bad_input)\n\t\t\treturn outcome::first_input;',
     'if (false)\n\t\t\treturn outcome::first_input;', 'an input that cannot be read in ignored'),
    ('common/hold.cpp', 'const bool watched = !t.named && t.measured >= 0 &&',
     'const bool watched = t.measured >= 0 &&', 'an input that an output names mapped, and emptied under the run'),
    ('common/hold.cpp', 'if (g != outcome::no_room || !may_defer)\n\t\treturn g;',
     'if (g == outcome::done || !may_defer)\n\t\treturn g == outcome::done ? g : outcome::no_room;', 'a failed read taken for a want of room'),
    ('common/hold.cpp', 'if (g != outcome::no_room || !may_defer)',
     'if (g != outcome::no_room)', 'an input read as the outputs are written though an output names it'),
    ('common/hold.cpp', '\tif (watched) {\n\t\tin.how = held_as::file;',
     '\tif (true) {\n\t\tin.how = held_as::file;', 'a stream, or a file nothing keeps as read, read from where others can write it'),
    ('common/hold.cpp', '\tif (r != outcome::done) {\n\t\tstd::fclose(t);\n\t\treturn r;\n\t}\n',
     '', 'a stream that no temporary file takes read all the same'),
    ('common/hold.cpp', 'if (s == outcome::done && t.take >= 0 && in.length < static_cast<std::uint64_t>(t.take))',
     'if (false)', 'a stream shorter than what is taken accepted'),
    ('common/budget.cpp', 'std::getenv("DCS_MEMORY")',
     'nullptr', 'DCS_MEMORY ignored'),
    ('common/budget.cpp', '\tstd::fputs("DCS_MEMORY=", stderr);\n',
     '\treturn budget;\n', 'a DCS_MEMORY that cannot be read ignored without a word'),
    ('common/budget.cpp', "if (v == nullptr || *v == '\\0')",
     'if (v == nullptr)', 'an empty DCS_MEMORY said to be ignored'),
    # POSIX
    ('common/posix.cpp', '\t\telse if (r == 0 || errno != EINTR)\n\t\t\treturn went::failed;',
     '\t\telse if (r == 0 || errno != EINTR)\n\t\t\treturn went::ok;', 'writev errors ignored'),
    ('common/posix.cpp', '\t\tiov[0] = {static_cast<char *>(iov[0].iov_base) + skip, iov[0].iov_len - skip};\n',
     '', 'a partial writev resumed at the wrong place'),
    ('common/write.cpp', 'if (w == sys::went::bad_input && at < g.blocks)',
     'if (false)', 'an input cut short under the run reported as a failed write'),
    ('common/write.cpp', 'return g.input_failure(at);',
     'return outcome::first_input;', 'a right input cut short under the run reported as the left'),
    ('common/posix.cpp', '\tstd::signal(SIGPIPE, SIG_IGN);\n',
     '', 'a write into a pipe with no reader kills'),
    ('common/posix.cpp', '\tstd::signal(SIGXFSZ, SIG_IGN);\n',
     '', 'a write past the file size limit kills'),
    ('common/posix.cpp', 'open("/", O_RDONLY | O_DIRECTORY);',
     'open("/dev/null", O_RDONLY);', 'a closed standard descriptor opens as an empty file'),
    ('common/posix.cpp', 'S_ISREG(st.st_mode) && st.st_size == 0',
     'st.st_size == 0', 'a device that measures 0 read as an endless stream'),
    ('common/posix.cpp', 'pread(fd, &probe, 1, 0) == 0 ? 0 : unmeasured',
     'unmeasured', 'an empty file read as a stream'),
    ('common/posix.cpp', 'S_ISBLK(st.st_mode) && S_ISBLK(o.st_mode) && st.st_rdev == o.st_rdev',
     'false', 'one disk under two names taken for two files'),
    # Linux
    ('common/linux.cpp', 'const bool read_error = errno == EFAULT;',
     'const bool read_error = false;', 'an unreadable input taken for one that cannot be mapped'),
    ('common/linux.cpp', '\t\tif (r != 0) {\n\t\t\tconst bool read_error',
     '\t\tif (false) {\n\t\t\tconst bool read_error', 'a mapping used though it could not be read in'),
    ('common/write.cpp', '\tp.blocks = good;\n\tp.pad_len = 0;\n\tconst outcome w = write_gather(f, p);\n\treturn w != outcome::done ? w : p.input_failure(good);',
     '\treturn p.input_failure(good);', 'blocks read before a failed read dropped'),
    ('common/write.cpp', '\t\t\t\tif (got <= 0)\n\t\t\t\t\treturn r;',
     '\t\t\t\tif (got <= 0)\n\t\t\t\t\tbreak;', 'a block read that fails or ends early ignored'),
    ('common/hold.cpp', 'if (!put(t, step, got))\n\t\t\treturn outcome::no_room;',
     'put(t, step, got);', 'a stream cut short where its temporary file is full'),
    ('common/hold.cpp', '\t\tif (r < 0)\n\t\t\treturn outcome::first_input;\n\t\tif (r == 0)\n\t\t\tbreak;',
     '\t\tif (r < 0)\n\t\t\treturn outcome::no_room;\n\t\tif (r == 0)\n\t\t\tbreak;', 'a stream that fails as it is moved reported as a full temporary file'),
    ('common/posix.cpp', '\tunlink(name.c_str());\n',
     '', 'a named temporary file left behind'),
    ('common/linux.cpp', 'if (fd < 0 && (errno == EOPNOTSUPP',
     'if (false && (errno == EOPNOTSUPP', 'no way round a folder without unnamed files'),
    ('common/hold.cpp', 'if (put_all && b.over >= 0 && n < most) {',
     'if (false) {', 'the byte that showed a stream goes on lost'),
    # Inputs that change under the run, and who may reach a temporary file
    ('splitter/main.cpp', '\t// 6. Still as it was read, before anything is touched.\n\tif (!sysio::unchanged(src))',
     '\t// 6. Still as it was read, before anything is touched.\n\tif (false)', 'parlow: an input changed before the outputs are opened taken on'),
    ('common/write.cpp', 'if (w == outcome::done && !unchanged(src))',
     'if (false)', 'parlow: an input changed during the writes taken on'),
    ('common/write.cpp', 'if (w == outcome::done && !unchanged(left))',
     'if (false)', 'kestry: a left input changed during the write taken on'),
    ('common/files.cpp', ' || (length >= 0 && !f.same_device && f.size == length)',
     '', "an output of the input's size not taken for the input under another name"),
    ('common/files.cpp', '!f.same_device && ',
     '', "an output of the input's size on the input's own device taken for the input"),
    ('common/linux.cpp', 's.watched = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;',
     's.watched = true;', 'an input taken as kept as read though a writer had it open'),
    ('common/linux.cpp', 'if (!keep || !shows_every_write(fd))',
     'if (!keep)', 'an input on FUSE or an overlay taken as kept as read'),
    ('common/linux.cpp', 'type == TMPFS_MAGIC;',
     'type == TMPFS_MAGIC || type == FUSE_SUPER_MAGIC;', 'FUSE taken for a file system whose times show every write'),
    ('common/linux.cpp', 'AT_EMPTY_PATH | AT_STATX_FORCE_SYNC',
     'AT_EMPTY_PATH', 'what FUSE cached of an input taken for what it is now'),
    ('common/hold.cpp', 'now.size == was.size &&\n\t       now.modified_s == was.modified_s && now.modified_ns == was.modified_ns &&',
     '', 'portable: an input rewritten at another size, or with its times kept, taken as unchanged'),
    ('common/hold.cpp', 'now.changed_s == was.changed_s && now.changed_ns == was.changed_ns &&',
     '', 'an input written with its modification time set back taken as unchanged'),
    ('common/hold.cpp', '&&\n\t       now.links == was.links;',
     ';', 'portable: an input given a new link taken as unchanged'),
    ('common/hold.cpp', 'return r == outcome::done && !still(in.noted) ? outcome::first_input : r;',
     'return r;', 'an input changed during its read step taken on'),
    ('splitter/main.cpp', 'if (sysio::same_file(argv[2], sysio::standard_output))',
     'if (false)', 'parlow: a left output that is standard output written'),
    ('splitter/main.cpp', 'if (sysio::same_file(argv[3], sysio::standard_output) ||',
     'if (', 'parlow: a right output that is standard output written'),
    ('joiner/main2.cpp', 'if (sysio::same_file(argv[3], sysio::standard_output))',
     'if (false)', 'kestry: an output that is standard output written'),
    ('common/posix.cpp', '\t\t\tr.same = S_ISCHR(st.st_mode) && st.st_rdev == o.st_rdev &&\n\t\t\t\t isatty(STDOUT_FILENO) == 1;',
     '\t\t\tr.same = false;', 'a terminal named as an output that is standard output written'),
    ('common/posix.cpp', ' &&\n\t\t\t\t isatty(STDOUT_FILENO) == 1;',
     ';', '/dev/null refused as an output where it is standard output'),
    ('common/posix.cpp', 'if (fstatfs(fd, &sf) == 0 && !keeps_names(sf))',
     'if (fstatfs(fd, &sf) == 0)', 'a temporary file on a file system that keeps a name for it used'),
    ('common/posix.cpp', '\t\treturn "/var/tmp";',
     '\t\treturn "/tmp";', 'a temporary file made in memory where /tmp is a tmpfs and /var/tmp on a disk'),
    ('common/posix.cpp', 'st.st_nlink == 0 &&\n\t\t\t   (st.st_mode & 077) == 0 &&',
     '', 'a temporary file that others can reach used'),
    # Memory-limited groups
    ('common/budget.cpp', 'used + std::max(limit / 8, std::uint64_t{64} << 20)',
     'used', 'no headroom below the limits'),
    ('common/hold.cpp', ' || n - b.cap > room',
     '', 'a buffer grown past the room of the moment'),
    ('common/hold.cpp', 'quarter,\n\t\t\t\t\t  b.limit - b.cap});\n\t\t\tif (quarter < first_chunk || ',
     '\n\t\t\t\t\t  b.limit - b.cap});\n\t\t\tif (', 'a stream grown by more than a quarter of the room'),
    ('common/hold.cpp', 'const bool counted = sys::snapshot(t, nullptr, where, false) && where.in_memory;',
     'const bool counted = false;', 'a temporary file in memory not counted against the room'),
    ('common/linux.cpp', 'left_below(max, used > cache ? used - cache : 0)',
     'left_below(max, used)', "a group's page cache that the kernel can drop taken for use"),
    ('common/write.cpp', 'if (g.src[k]->how == held_as::buffer && g.stride == block_size)',
     'if (false)', "a held input's memory kept to the end, beside its outputs"),
    # Large files
    ('common/posix.cpp', 'return lseek(fd, 0, SEEK_SET) == 0 ? unmeasured : unreadable;',
     'return unmeasured;', 'an input that cannot be measured read from wherever a failed seek left it'),
    ('common/hold.cpp', '\tif (t.measured == unreadable)\n\t\treturn outcome::first_input;\n',
     '', 'an input that cannot be put back at its start read all the same'),
    # The one pass
    ('common/write.cpp', '\t\t\tempty(rname);\n\t\t\treturn w == outcome::no_room ? outcome::first_output : w;',
     '\t\t\treturn w == outcome::no_room ? outcome::first_output : w;', "a failed left leaves the right's first windows"),
    ('common/write.cpp', '\t\tif (right != outcome::done)\n\t\t\tcontinue;\n',
     '', 'the right written on after it failed'),
    ('common/write.cpp', '\t\tif (right == outcome::no_room)\n\t\t\tempty(rname);\n',
     '', 'a right that found the disk full kept, its room not given to the left'),
    ('common/posix.cpp', 'errno == ENOSPC || errno == EDQUOT',
     'errno == EDQUOT', 'a full disk not told from other failed writes'),
    ('common/write.cpp', 'if (how.maps[0] && may_pass_once(lname, rname, channel_len)) {',
     'if (how.maps[0]) {', 'one pass where the disks show no room for both channels'),
    ('common/write.cpp', '!sys::look_up(name, nullptr).regular || ',
     '', 'one pass into an output that is not a file'),
    # The progress line
    ('common/progress.cpp', 'v != nullptr && std::strcmp(v, "1") == 0 &&',
     'v != nullptr &&', 'a progress line for any value of DCS_PROGRESS'),
    ('common/posix.cpp', ' || tcgetpgrp(fd) != getpgrp()',
     '', 'a progress line from the background'),
    ('common/progress.cpp', 'const std::size_t before = std::min(s.shown, line_width(columns));',
     'const std::size_t before = s.shown;', 'a progress line padded past a terminal made narrower'),
    ('common/progress.cpp', 'over({}, columns)',
     'over({}, s.narrowest)', 'the closing erase past a terminal made narrower'),
    ('common/posix.cpp', '} else if (n > 2 && columns > 0 && n - 2 > columns - 1) {',
     '} else if (false) {', 'the erase by a signal past a terminal made narrower'),
    ('common/progress.cpp', '\tif (s.narrowest == 0 || columns < s.narrowest)\n\t\ts.narrowest = columns;\n',
     '\ts.narrowest = columns;\n', 'a progress line wider than the terminal has been'),
    ('common/progress.cpp', 'for (std::size_t i = 0; i < up; i++)',
     'for (std::size_t i = up; i < up; i++)', 'a progress line reflowed by a narrowing redrawn on its last row'),
    ('common/progress.cpp', 's.term.reflows && s.sure > 0',
     'false', 'the closing erase of a progress line reflowed by a narrowing on its last row'),
    ('common/posix.cpp', '? (n - 3) / columns : 0;',
     '? 0 : 0;', 'the erase by a signal of a progress line reflowed by a narrowing on its last row'),
    ('common/progress.cpp', '\t\tif (used + line.size() + left.size() <= width)\n\t\t\tline += left;',
     '\t\tline += left;', 'a progress line cut in the middle of a part'),
    ('splitter/main.cpp', '\tsysio::progress::clear();\n\tstd::printf(done, block_size);',
     '\tstd::printf(done, block_size);', 'the closing line written over the progress line'),
    ('common/layout.h', '\tsysio::progress::clear();\n\tstd::fputs(message, stdout);',
     '\tstd::fputs(message, stdout);', 'a message written over the progress line'),
    # The plain standard C++ build:
    ('common/stdio.cpp', 'const std::size_t r = std::fread(v[0].at, 1, v[0].len, f);',
     'const std::size_t r = std::fread(v[0].at, 1, v[0].len, f) * 0 + v[0].len;', 'portable: a block read that fails ignored'),
    ('common/stdio.cpp', '\treturn std::fflush(f) == 0 ? went::ok : went::failed;',
     '\tstd::fflush(f);\n\treturn went::ok;', 'portable: a failed flush of an output ignored'),
    ('common/stdio.cpp', 'return r == 0 && std::ferror(f) ? -1 : static_cast<long long>(r);',
     'return static_cast<long long>(r);', 'portable: read errors taken for the end of the input'),
    ('common/stdio.cpp', '\t\tif (std::fwrite(v[done].at, 1, v[done].len, f) != v[done].len)\n\t\t\treturn went::failed;',
     '\t\tstd::fwrite(v[done].at, 1, v[done].len, f);', 'portable: a failed fwrite ignored'),
]

# The test files that kill most mutants soonest come first; any other
# test_*.py file runs after these.
FIRST = ["test_faults.py", "test_common.py", "test_parlow.py", "test_kestry.py", "test_direct.py",
         "test_budget.py", "test_spill.py", "test_streams.py", "test_held.py", "test_batch.py",
         "test_roundtrip.py", "test_large.py"]
# Longer than any test file takes; a mutant that makes a run hang is
# caught by the harness's own time limits before this.
FILE_TIMEOUT = 900


# Files of which one copy runs at a time: the control-group tests fill
# small groups, and the large-file rows write gigabytes. They come last,
# and the mutants they alone catch say so (CAUGHT_BY), so that few mutants
# wait for them.
ALONE = {"test_cgroup.py": threading.Lock(), "test_large32.py": threading.Lock()}

# The test file that catches a mutant, tried before the others.
CAUGHT_BY = {
    "test_change.py": [
        "parlow: an input changed before the outputs are opened taken on",
        "parlow: an input changed during the writes taken on",
        "kestry: a left input changed during the write taken on",
        "an output of the input's size not taken for the input under another name",
        "an output of the input's size on the input's own device taken for the input",
        "an input taken as kept as read though a writer had it open",
        "an input on FUSE or an overlay taken as kept as read",
        "FUSE taken for a file system whose times show every write",
        "an input written with its modification time set back taken as unchanged",
        "a temporary file on a file system that keeps a name for it used",
        "a temporary file that others can reach used"],
    "test_versions.py": [
        "what FUSE cached of an input taken for what it is now",
        "portable: an input rewritten at another size, or with its times kept, taken as unchanged",
        "portable: an input given a new link taken as unchanged",
        "an input changed during its read step taken on",
        "parlow: a left output that is standard output written",
        "parlow: a right output that is standard output written",
        "kestry: an output that is standard output written",
        "a terminal named as an output that is standard output written",
        "/dev/null refused as an output where it is standard output"],
    "test_cgroup.py": [
        "no headroom below the limits", "a buffer grown past the room of the moment",
        "a stream grown by more than a quarter of the room",
        "a temporary file in memory not counted against the room",
        "a group's page cache that the kernel can drop taken for use",
        "a held input's memory kept to the end, beside its outputs"],
    "test_windows.py": ["one pass where the disks show no room for both channels",
                        "one pass into an output that is not a file"],
    "test_room.py": ["the right written on after it failed"],
    "test_faults.py": [
        "an input that cannot be measured read from wherever a failed seek left it",
        "an input that cannot be put back at its start read all the same",
        "a failed left leaves the right's first windows",
        "a right that found the disk full kept, its room not given to the left",
        "a full disk not told from other failed writes"],
    "test_parlow.py": [
        "parlow: one file for both outputs found only once the left one is emptied",
        "parlow: one new file for both outputs not found",
        "parlow: a left output that may name the input read as it is written"],
    "test_kestry.py": [
        "kestry: a short right file found only once the output is emptied",
        "kestry: the left read as the output is written though the output replaces the right"],
    "test_direct.py": ["a stream longer than the budget cut off at it"],
    "test_budget.py": [
        "a stream grown past what is left of the budget", "an empty file read as a stream",
        "one disk under two names taken for two files",
        "a DCS_MEMORY that cannot be read ignored without a word",
        "an empty DCS_MEMORY said to be ignored"],
    "test_spill.py": [
        "a stream shorter than what is taken accepted",
        "a temporary file made in memory where /tmp is a tmpfs and /var/tmp on a disk",
        "the byte that showed a stream goes on lost"],
    "test_common.py": [
        "a write into a pipe with no reader kills", "a write past the file size limit kills",
        "a closed standard descriptor opens as an empty file",
        "a device that measures 0 read as an endless stream"],
    "test_progress.py": [
        "a progress line for any value of DCS_PROGRESS", "a progress line from the background",
        "the closing line written over the progress line",
        "a message written over the progress line",
        "a progress line padded past a terminal made narrower",
        "the closing erase past a terminal made narrower",
        "the erase by a signal past a terminal made narrower",
        "a progress line reflowed by a narrowing redrawn on its last row",
        "the closing erase of a progress line reflowed by a narrowing on its last row",
        "the erase by a signal of a progress line reflowed by a narrowing on its last row",
        "a progress line cut in the middle of a part"],
}
FIRST_FOR = {what: test for test, whats in CAUGHT_BY.items() for what in whats}

# Mutants that no test catches yet, and why: listed in the report as gaps
# in the tests, not built, and not counted as failures.
GAPS = {
    "parlow: an input changed before the outputs are opened taken on":
        "the check after the last write reports the same change; no row pauses parlow "
        "between its read and the first output",
    "a temporary file that others can reach used":
        "no row makes a temporary file that others can reach (a TMPDIR whose default ACL "
        "gives them rights)",
    "a buffer grown past the room of the moment":
        "a stream's growth is held to a quarter of the room as well, and no row shrinks the "
        "room between the budget and a buffer of a known length",
    "a stream grown by more than a quarter of the room":
        "each growth is checked against the room as well; no row has runs grow at once "
        "between the reading of the room and the growth",
    "a progress line wider than the terminal has been":
        "no row makes the terminal wider again after a narrowing, where only the line's "
        "width would tell",
}


def test_files():
    found = sorted(f for f in os.listdir(HERE) if f.startswith("test_") and f.endswith(".py"))
    rest = [f for f in found if f not in FIRST]
    return ([f for f in FIRST if f in found] + [f for f in rest if f not in ALONE] +
            [f for f in rest if f in ALONE])


def copy_tree(dest):
    """The source tree, without git's files, build folders and the macOS
    builds' compiler (cmake/zig/node_modules, hundreds of MiB)."""
    def ignore(folder, names):
        return [n for n in names if n in (".git", "__pycache__", "node_modules")
                or os.path.isfile(os.path.join(folder, n, "CMakeCache.txt"))]
    shutil.copytree(ROOT, dest, symlinks=True, ignore=ignore)


def run_steps(steps):
    """Runs each command in turn; the output of the one that failed, or None."""
    for step in steps:
        p = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            return p.stdout.decode(errors="replace")
    return None


class Slot:
    """A copy of the source tree, configured and built once as the build
    under test. A mutant changes one file in it, and only that file's
    object and the link are built again; the file is then put back."""

    def __init__(self, tmp, n, portable, cmake):
        self.src = os.path.join(tmp, f"slot{n}")
        self.out = os.path.join(self.src, "build")
        self.portable = portable
        self.cmake = cmake
        copy_tree(self.src)
        self.failed = run_steps([
            [cmake[0], "-S", self.src, "-B", self.out, *cmake[1:], "-DBUILD_TESTING=OFF",
             f"-DSYSIO_PORTABLE={'ON' if portable else 'OFF'}"], self.build_step()])

    def build_step(self):
        return [self.cmake[0], "--build", self.out, "--target", "parlow", "kestry"]

    def write(self, path, text):
        full = os.path.join(self.src, path)
        with open(full, "w") as f:
            f.write(text)
        # Newer than the object built from the text before, whatever the
        # clock's steps.
        now = time.time_ns()
        os.utime(full, ns=(now, now))

    def build(self):
        return run_steps([self.build_step()])


class Slots:
    """Slots of each kind (platform or plain build), made as they are
    first needed and handed to one mutant at a time."""

    def __init__(self, tmp, cmake):
        self.tmp, self.cmake = tmp, cmake
        self.lock = threading.Lock()
        self.free = {False: [], True: []}
        self.made = 0

    def take(self, portable):
        with self.lock:
            if self.free[portable]:
                return self.free[portable].pop()
            self.made += 1
            n = self.made
        return Slot(self.tmp, n, portable, self.cmake)

    def give_back(self, slot):
        with self.lock:
            self.free[slot.portable].append(slot)


class Base:
    """The unchanged sources of the plain build, for the test files that
    kill its mutants: each must pass there, or its kill shows nothing.
    The platform build needs no such run: the suite has just passed in it
    (CTest runs this check once it has)."""

    def __init__(self, slots):
        self.slots = slots
        self.lock = threading.Lock()
        self.slot = None
        self.passed = {}

    def fails(self, test):
        """Why test fails on the unchanged plain build, or None."""
        with self.lock:
            if self.slot is None:
                # A slot handed back holds a mutant's programs still.
                self.slot = self.slots.take(True)
                self.slot.failed = self.slot.failed or self.slot.build()
            if self.slot.failed is not None:
                return f"the unchanged sources do not build:\n{self.slot.failed}"
            if test not in self.passed:
                self.passed[test] = run_file(self.slot.out, True, test)
            failed = self.passed[test]
        return None if failed is None else "the tests fail on the unchanged sources: " + failed


def run_file(bindir, portable, test):
    """Runs one test file against the programs in bindir, stopping at its
    first failure; None where it passes, else what failed."""
    if test in ALONE:
        with ALONE[test]:
            return run_one(bindir, portable, test)
    return run_one(bindir, portable, test)


def run_one(bindir, portable, test):
    env = dict(os.environ, PARLOW=os.path.join(bindir, "parlow"),
               KESTRY=os.path.join(bindir, "kestry"), PYTHONDONTWRITEBYTECODE="1")
    env.pop("PORTABLE", None)
    # A mutant that breaks the round trip breaks it in a few hundred cases.
    env["ROUNDTRIP_CASES"] = str(min(int(env.get("ROUNDTRIP_CASES", "300")), 300))
    if portable:
        env["PORTABLE"] = "1"
        env["ENGINE"] = "portable"
    try:
        p = subprocess.run([sys.executable, os.path.join(HERE, test), "--failfast"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=FILE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"{test} did not end"  # a mutant that hangs is caught too
    return None if p.returncode == 0 else f"{test}:\n{p.stderr.decode(errors='replace')}"


def first_failure(bindir, portable, first=None):
    """The first test file that fails against the programs in bindir, the
    file first tried before the rest; None where all pass."""
    files = test_files()
    if first in files:
        files = [first] + [f for f in files if f != first]
    for test in files:
        if run_file(bindir, portable, test) is not None:
            return test
    return None


def try_mutant(slots, base, mutant):
    """Builds and tests one mutant; (report line, whether it went unnoticed)."""
    path, old, new, what = mutant
    start = time.monotonic()
    line, survived = try_one(slots, base, path, old, new, what)
    return f"{line} [{time.monotonic() - start:.0f} s]", survived


def try_one(slots, base, path, old, new, what):
    if what in GAPS:
        return f"GAP       {what}: {GAPS[what]}", False
    portable = what.startswith("portable:")
    if not os.path.isfile(os.path.join(ROOT, path)):
        return f"NOT FOUND {what}: there is no file {path}", True
    with open(os.path.join(ROOT, path)) as f:
        text = f.read()
    found = text.count(old)
    if found != 1:
        return (f"NOT FOUND {what}: its text is found {found} times in {path}, "
                f"not once:\n    {old!r}"), True
    slot = slots.take(portable)
    try:
        if slot.failed is not None:
            return f"the unchanged sources do not build:\n{slot.failed}", True
        slot.write(path, text.replace(old, new))
        failed = slot.build()
        if failed is not None:
            return f"{what}: the mutant does not build:\n{failed}", True
        killer = first_failure(slot.out, portable, FIRST_FOR.get(what))
    finally:
        slot.write(path, text)
        slots.give_back(slot)
    if killer is None:
        return f"SURVIVED  {what}", True
    if portable:
        failed = base.fails(killer)
        if failed is not None:
            return failed, True
    return f"killed    {what} (by {killer})", False


def main():
    if not os.environ.get("FAULT_LIB"):
        print("no fault library: nothing to show")
        return 0
    cmake = sys.argv[1:] or ["cmake", "-DCMAKE_BUILD_TYPE=Release"]
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="mutants-") as tmp:
        slots = Slots(tmp, cmake)
        base = Base(slots)
        # Those that wait for a file run one at a time go first, so that
        # the rest run beside them.
        order = sorted(range(len(MUTANTS)), key=lambda i: FIRST_FOR.get(MUTANTS[i][3]) not in ALONE)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as ex:
            done = dict(zip(order, ex.map(lambda i: try_mutant(slots, base, MUTANTS[i]), order)))
        results = [done[i] for i in range(len(MUTANTS))]
    failed = 0
    for line, survived in results:
        print(line)
        failed += survived
    print(f"{len(MUTANTS)} mutants in {time.monotonic() - start:.0f} s, {slots.made} builds")
    gaps = sum(what in GAPS for _, _, _, what in MUTANTS)
    print(f"{len(MUTANTS) - failed - gaps} passed, {failed} failed, {gaps} known gaps")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
