"""Inputs that change under the run. Another process that rewrites an input
while it is read, or that can reach it under another name, must never
leave a quiet "Done." over outputs of another version, nor an emptied
input: what a user gets is the split or join of the input as it stood
when read, or that input's read failure (status 1), or, where the input
cannot be kept apart, a refusal that touches nothing. And no run ever
holds up another process that opens the input to write it.

The runs are kept going by an output (or a right input) that is a FIFO,
which the test drains, or feeds, only once the other process has done
what it does to the input."""
import contextlib
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

from harness import (BLOCK, ENGINE, KESTRY, KESTRY_DONE, NL, PAIR, PARLOW, PARLOW_DONE, PORTABLE,
                     WINDOWS, Case, Mounted, half, join_model, main, needs, rand_bytes,
                     split_model)

OLD = b"an older file"
M_READ = b"Error copying file to memory?" + NL
M_ALLOC = b"Error allocating memory." + NL
M_READ_LEFT = b"Error reading left channel file." + NL
M_READ_RIGHT = b"Error reading right channel file." + NL
M_LEFT = b"Error alocating buffer for left channel file." + NL
M_RIGHT = b"Error alocating buffer for right channel file." + NL

rng = random.Random(271)
# Sizes of whole 512-byte sectors, so that a loop device over a file is
# exactly as long as the file; the 512 bytes past the pairs are dropped.
DATA = rand_bytes(rng, 16 * PAIR + 512)
NEW = rand_bytes(rng, len(DATA))  # another version of the same length
H = half(len(DATA))
LEFT, RIGHT = split_model(DATA, H)
CL = rand_bytes(rng, 16 * BLOCK + 512)
CR = rand_bytes(rng, len(CL) + 4096)
NEW_CL = rand_bytes(rng, len(CL))
JOINED = join_model(CL, CR)
# A recording: its writer redoes its last pair in place and goes on.
REDONE = rand_bytes(rng, PAIR + 512 + 3 * PAIR)
STREAM = rand_bytes(rng, 3 * (1 << 20) + 12345)  # three times the budget below

# Inputs on a FUSE mirror and an overlay, larger than what the system
# reads ahead before a run is paused: most of each is read after the
# change.
BIG = rand_bytes(rng, 128 * PAIR + 512)
NEW_BIG = rand_bytes(rng, len(BIG))
BIG_LEFT, BIG_RIGHT = split_model(BIG, half(len(BIG)))
BIG_CR = rand_bytes(rng, len(BIG) + 4096)
BIG_JOINED = join_model(BIG, BIG_CR)

ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
WAIT = 120  # seconds: how long a step may take before the row is given up
# A writer's open never waits for a run: this long means it was held up.
AT_ONCE = 10

# Acts on the file sys.argv[1] as sys.argv[2] says, with the bytes of the
# file sys.argv[3]: it says when its open is done (the act's first step)
# and acts only when told.
ACT = """
import os, sys
path, how, new = sys.argv[1:4]
st = os.stat(path)
if how in ("rename", "remove"):
    print("open", flush=True)
    sys.stdin.readline()
    if how == "rename":
        with open(new, "rb") as src, open(path + ".new", "wb") as dst:
            dst.write(src.read())
        os.rename(path + ".new", path)
    else:
        os.remove(path)
    sys.exit(0)
with open(path, "ab" if how == "append" else "r+b") as f:
    print("open", flush=True)
    sys.stdin.readline()
    if how == "truncate":
        f.truncate(4096)
    elif how == "append":
        f.write(b"recorded on")
    elif how != "open":
        with open(new, "rb") as src:
            f.write(src.read())
if how in ("timeback", "timeback+link"):
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
if how in ("link", "timeback+link"):
    os.link(path, path + ".link")
"""
# File systems whose files' size and times show every write, as
# `stat -f -c %t` prints their types: ext2/3/4, xfs, btrfs, tmpfs (not
# ramfs, whose times are coarser than a write).
WATCHED = {"ef53", "58465342", "9123683e", "1021994"}


def fs_type(folder):
    p = subprocess.run(["stat", "-f", "-c", "%t", folder], stdout=subprocess.PIPE)
    return p.stdout.decode().strip() if p.returncode == 0 else None


def running(prog, cwd):
    """The id of the process that runs prog in the folder cwd."""
    exe = os.path.realpath(prog)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            with contextlib.suppress(OSError):
                if (os.readlink(f"/proc/{pid}/exe") == exe and
                        os.readlink(f"/proc/{pid}/cwd") == cwd):
                    return int(pid)
    return None


def until(cond, what, give_up=WAIT):
    deadline = time.monotonic() + give_up
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting: " + what)
        time.sleep(0.01)


class Task(threading.Thread):
    """Runs fn; its value or exception is kept for join_value."""

    def __init__(self, fn, *args, **kw):
        super().__init__(daemon=True)
        self.fn, self.args, self.kw = fn, args, kw
        self.value = self.error = None

    def run(self):
        try:
            self.value = self.fn(*self.args, **self.kw)
        except BaseException as e:  # handed on to the test
            self.error = e

    def join_value(self):
        self.join(WAIT)
        if self.is_alive():
            raise AssertionError(f"{self.fn.__name__} did not end")
        if self.error is not None:
            raise self.error
        return self.value


def let_go(end, other):
    """Lets the thread at one end of a FIFO (a Drain or a Feed) go on, and
    waits for it to end. A program that ended before opening the FIFO
    leaves it waiting in its own open: an open of the other end, opened
    as other, ends that wait."""
    end.go.set()
    end.thread.join(1)
    if end.thread.is_alive():
        with contextlib.suppress(OSError):
            os.close(os.open(end.path, other | os.O_NONBLOCK))
    end.thread.join_value()


class Drain:
    """The reading end of an output FIFO: opened at once, or only when let
    go; reads its first bytes, then waits to be let go before reading on
    to the end."""

    def __init__(self, path, open_at_once=True):
        self.path, self.open_at_once = path, open_at_once
        self.first = threading.Event()
        self.go = threading.Event()
        self.data = b""
        self.thread = Task(self.read)
        self.thread.start()

    def read(self):
        if not self.open_at_once:
            self.go.wait()
        fd = os.open(self.path, os.O_RDONLY)
        try:
            chunk = os.read(fd, 4096)
            self.data = chunk
            self.first.set()
            self.go.wait()
            while chunk:
                chunk = os.read(fd, 1 << 16)
                self.data += chunk
        finally:
            self.first.set()
            os.close(fd)

    def finish(self):
        """Its bytes, once the program has ended."""
        let_go(self, os.O_WRONLY)
        return self.data


class Feed:
    """The writing end of an input FIFO: opened at once (which waits for the
    program to open it), written and closed once let go."""

    def __init__(self, path, data):
        self.path, self.data = path, data
        self.opened = threading.Event()
        self.go = threading.Event()
        self.thread = Task(self.write)
        self.thread.start()

    def write(self):
        fd = os.open(self.path, os.O_WRONLY)
        try:
            self.opened.set()
            self.go.wait()
            view = memoryview(self.data)
            while view:
                view = view[os.write(fd, view):]
        except BrokenPipeError:
            pass  # the program ended without reading it all
        finally:
            self.opened.set()
            os.close(fd)

    def finish(self):
        let_go(self, os.O_RDONLY)


class Writer:
    """Another process that acts on the file at path (ACT's how: open,
    rewrite, timeback, link, append, truncate, rename, remove), with the
    bytes of the file new. opened is set once its first step is done; it
    acts once told."""

    def __init__(self, case, how, path, new):
        self.p = subprocess.Popen([sys.executable, "-c", ACT, path, how, new], cwd=case.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.opened = threading.Event()
        self.watch = Task(self.wait_open)
        self.watch.start()

    def wait_open(self):
        self.p.stdout.readline()
        self.opened.set()

    def finish(self):
        """Lets it act, and waits for it to end; its status."""
        if self.p.returncode is not None:
            return self.p.returncode
        with contextlib.suppress(BrokenPipeError):
            self.p.stdin.write(b"go\n")
            self.p.stdin.close()
        try:
            rc = self.p.wait(WAIT)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()
            self.p.stdout.close()
            if not self.p.stdin.closed:
                self.p.stdin.close()
        self.watch.join_value()
        return rc


@unittest.skipIf(WINDOWS, "FIFOs and /proc are POSIX and Linux only")
@unittest.skipIf(PORTABLE, "the plain standard C++ build tells no change, and reads an input "
                 "past the budget from its file as the outputs are written")
@needs("lease")
class Rewritten(Case):
    """Another process acting on an input during a run: its open goes on at
    once, also while the run is stopped; a change in the input's bytes,
    size, times or links is the input's read message (a new name over it
    and its removal too), and an open that writes nothing leaves the run
    as it was read."""

    def setUp(self):
        super().setUp()
        kind = fs_type(self.dir)
        if kind not in WATCHED:
            self.skipTest(f"the scratch folder's file system (type {kind}) is not one whose "
                          "size and times show every write")
        self.put("new.dcs", NEW)
        self.put("new_cl.dcs", NEW_CL)
        os.mkfifo(self.path("l.fifo"))
        os.mkfifo(self.path("o.fifo"))

    def fresh(self):
        self.put("in.dcs", DATA)
        self.put("cl.dcs", CL)
        self.put("cr.dcs", CR)
        self.remove("r.dcs", "in.dcs.link", "cl.dcs.link", "cr.dcs.link")

    def race(self, prog, args, how, path, new, memory, stop):
        """Runs prog with args, and once the output FIFO has its first bytes
        (stop: and the program is stopped by SIGSTOP) starts a writer that
        acts (how) on path with the bytes of new; its open must be done at
        once; then it acts and the run goes on. The result, and what the
        output FIFO got."""
        run = self.kestry if prog == "kestry" else self.parlow
        drain = Drain(self.path("o.fifo" if prog == "kestry" else "l.fifo"))
        program = Task(run, *args, memory=memory)
        program.start()
        writer = None
        stopped = None
        try:
            until(lambda: drain.first.is_set() or not program.is_alive(),
                  "the first bytes of the output")
            self.assertTrue(program.is_alive(), "the run ended before its output was read")
            if stop:
                stopped = running(PARLOW if prog == "parlow" else KESTRY, self.dir)
                self.assertIsNotNone(stopped, "no such program running")
                os.kill(stopped, signal.SIGSTOP)
            writer = Writer(self, how, path, new)
            until(writer.opened.is_set, "the writer's open", give_up=AT_ONCE)
            self.assertEqual(writer.finish(), 0)
        finally:
            if stopped is not None:
                os.kill(stopped, signal.SIGCONT)
            drain.go.set()
            res = program.join_value()
            got = drain.finish()
            if writer is not None:
                writer.finish()
        return res, got

    # name, program, arguments, how the writer acts, on which path, with
    # which new bytes, whether the run is stopped meanwhile, and the
    # outcome: "done" (the split or join as read) or the read message
    ROWS = [
        ("kestry, the left rewritten in place", "kestry", ("cl.dcs", "cr.dcs", "o.fifo"),
         "rewrite", "cl.dcs", "new_cl.dcs", False, M_READ_LEFT),
        ("kestry, the right rewritten in place", "kestry", ("cl.dcs", "cr.dcs", "o.fifo"),
         "rewrite", "cr.dcs", "new_cl.dcs", False, M_READ_RIGHT),
        ("rewritten in place", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "rewrite", "in.dcs", "new.dcs", False, M_READ),
        # Only the change time shows it.
        ("rewritten in place, its modification time set back", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "timeback", "in.dcs", "new.dcs", False, M_READ),
        # The new link changes the link count too: the modification time
        # shows the write.
        ("rewritten in place and linked", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "link", "in.dcs", "new.dcs", False, M_READ),
        ("opened for writing, nothing written", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "open", "in.dcs", "new.dcs", False, "done"),
        # The outputs hold what was measured, but a size that differs is a
        # change like any other: the run cannot tell an append from a
        # rewrite that grew the file.
        ("appended to", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "append", "in.dcs", "new.dcs", False, M_READ),
        # The kernel finds the mapped bytes gone as it writes them.
        ("cut to a page", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "truncate", "in.dcs", "new.dcs", False, M_READ),
        # Its bytes may be the same, but that cannot be told from a
        # rewrite with its modification time set back: the change time and
        # the link count move all the same.
        ("a new file renamed over it", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "rename", "in.dcs", "new.dcs", False, M_READ),
        ("removed", "parlow", ("in.dcs", "l.fifo", "r.dcs"),
         "remove", "in.dcs", "new.dcs", False, M_READ),
        ("rewritten in place, its time set back, and linked", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "timeback+link", "in.dcs", "new.dcs", False, M_READ),
        ("kestry, the left rewritten in place, its time set back, and linked", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "timeback+link", "cl.dcs", "new_cl.dcs", False,
         M_READ_LEFT),
        ("kestry, the right rewritten in place, its time set back, and linked", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "timeback+link", "cr.dcs", "new_cl.dcs", False,
         M_READ_RIGHT),
        ("rewritten in place while the run is stopped", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "rewrite", "in.dcs", "new.dcs", True, M_READ),
    ]

    def test_acted_on(self):
        for memory, where in ((None, "held"), (0, "past the budget")):
            for name, prog, args, how, path, new, stop, outcome in self.ROWS:
                with self.subTest(f"{prog}, {where}: {name}"):
                    self.fresh()
                    res, got = self.race(prog, args, how, path, new, memory, stop)
                    if outcome == "done":
                        self.assertRun(res, PARLOW_DONE, 0)
                        self.assertFiles({"r.dcs": RIGHT})
                        self.assertEqual(len(got), len(LEFT))
                        self.assertTrue(got == LEFT, "l.fifo: bytes differ")
                        continue
                    self.assertRun(res, outcome, 1)
                    # Found after the last write: the outputs as written;
                    # a cut short input fails the left, the right empty.
                    if prog == "kestry":
                        self.assertEqual(len(got), len(JOINED))
                    else:
                        self.assertEqual(len(self.get("r.dcs")), 0 if how == "truncate" else H)


@unittest.skipIf(WINDOWS, "FIFOs are POSIX")
class Recording(Case):
    """An input that a writer had open before the run and goes on writing:
    it redoes its last pair in place and appends. The run takes the input
    as it was measured at its start."""

    def setUp(self):
        super().setUp()
        os.mkfifo(self.path("l.fifo"))
        os.mkfifo(self.path("o.fifo"))
        self.put("cr.dcs", CR)

    def test_recording(self):
        # name, program, arguments, memory budget, input, where the redone
        # part starts, what the FIFO and the other output get
        rows = [
            ("parlow, within the budget", "parlow", ("in.dcs", "l.fifo", "r.dcs"), None, DATA,
             15 * PAIR, {"l.fifo": LEFT, "r.dcs": RIGHT}),
            ("parlow, past the budget", "parlow", ("in.dcs", "l.fifo", "r.dcs"), 0, DATA,
             15 * PAIR, {"l.fifo": LEFT, "r.dcs": RIGHT}),
            ("kestry, within the budget", "kestry", ("in.dcs", "cr.dcs", "o.fifo"), None, CL,
             15 * BLOCK, {"o.fifo": JOINED}),
            ("kestry, past the budget", "kestry", ("in.dcs", "cr.dcs", "o.fifo"), 0, CL,
             15 * BLOCK, {"o.fifo": JOINED}),
        ]
        for name, prog, args, memory, data, redo, want in rows:
            with self.subTest(name):
                if PORTABLE and memory == 0:
                    self.skipTest("the plain standard C++ build reads an input past the budget "
                                  "from its file as the outputs are written")
                self.put("in.dcs", data)
                self.remove("r.dcs")
                fifo = args[2] if prog == "kestry" else args[1]
                run = self.kestry if prog == "kestry" else self.parlow
                with open(self.path("in.dcs"), "r+b") as recorder:
                    drain = Drain(self.path(fifo))
                    program = Task(run, *args, memory=memory)
                    program.start()
                    try:
                        until(lambda: drain.first.is_set() or not program.is_alive(),
                              "the first bytes of the output")
                        recorder.seek(redo)
                        recorder.write(REDONE)
                        recorder.flush()
                    finally:
                        drain.go.set()
                        res = program.join_value()
                        got = drain.finish()
                self.assertRun(res, KESTRY_DONE if prog == "kestry" else PARLOW_DONE, 0)
                for out, data_out in want.items():
                    have = got if out == fifo else self.get(out)
                    self.assertEqual(len(have), len(data_out), out)
                    self.assertTrue(have == data_out, f"{out}: bytes differ")


def needs_root(test):
    return unittest.skipUnless(ROOT, "mounting and loop devices need root")(test)


class Mounts(Mounted):
    """A case that mounts by the system's own commands."""

    def unmount(self, folder):
        subprocess.run(["umount", folder], stderr=subprocess.DEVNULL)
        if os.path.ismount(folder):
            subprocess.run(["umount", "-l", folder], stderr=subprocess.DEVNULL)

    def bindfs(self, src, dst, *options):
        """dst mirrors src through FUSE (with bindfs's options); what
        unmounts it."""
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        if shutil.which("bindfs") is None:
            self.skipTest("no bindfs (Debian package bindfs)")
        os.makedirs(self.path(dst), exist_ok=True)
        p = subprocess.run(["bindfs", *options, self.path(src), self.path(dst)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("bindfs cannot mount here: " + p.stderr.decode().strip())
        return self.later(lambda: self.unmount(self.path(dst)))

    def overlay(self, lower, upper=None):
        """merged: an overlay whose lower layer holds in.dcs with the bytes
        lower, and its upper layer one with the bytes upper where given;
        what unmounts it."""
        for name in ("lower", "upper", "work", "merged"):
            shutil.rmtree(self.path(name), ignore_errors=True)
            os.mkdir(self.path(name))
        self.put("lower/in.dcs", lower)
        if upper is not None:
            self.put("upper/in.dcs", upper)
        p = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work"
                            .format(self.dir), self.path("merged")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("no overlay can be mounted here: " + p.stderr.decode().strip())
        return self.later(lambda: self.unmount(self.path("merged")))


@unittest.skipIf(WINDOWS, "FUSE mounts are for the POSIX builds")
@needs_root
class OtherNames(Mounts):
    """An output that is the input under a name that no inode matches: a
    FUSE mirror, an overlay's layers, a loop device. The run must end in a
    correct split or join, or in a refusal that touches nothing; never the
    read failure over an emptied input."""

    def check_rows(self, rows, mount, on_mount=None, skip=lambda args, memory: None):
        """rows: name, what mount takes, program, arguments, memory budget,
        stdout, files afterwards; mount(arg) mounts anew for each row and
        gives what undoes it, and names to put in the arguments; on_mount
        looks at the mount before it goes; skip gives the reason a row
        cannot run, if any."""
        for name, arg, prog, args, memory, out, want in rows:
            with self.subTest(name):
                reason = skip(args, memory)
                if reason is not None:
                    self.skipTest(reason)
                undo, names = mount(arg)
                try:
                    run = self.kestry if prog == "kestry" else self.parlow
                    res = run(*[a.format(**names) for a in args], memory=memory)
                    self.assertRun(res, out, 0 if out in (PARLOW_DONE, KESTRY_DONE) else 1)
                    if on_mount is not None:
                        on_mount(arg, names)
                finally:
                    self.now(undo)
                self.assertFiles(want)

    def test_fuse_mirror(self):
        # Mounted anew for each row: a mirror mounted before may still
        # hold the size that a file had then.
        def mount(_):
            os.makedirs(self.path("real"), exist_ok=True)
            self.put("real/in.dcs", DATA)
            self.put("real/cl.dcs", CL)
            self.put("real/cr.dcs", CR)
            self.put("cl.dcs", CL)
            self.put("cr.dcs", CR)
            self.remove("l.dcs", "r.dcs")
            return self.bindfs("real", "mirror"), {}

        untouched = {"real/in.dcs": DATA, "l.dcs": None, "r.dcs": None}
        rows = [
            ("the right output is the input through the mirror", None, "parlow",
             ("real/in.dcs", "l.dcs", "mirror/in.dcs"), None, PARLOW_DONE,
             {"l.dcs": LEFT, "real/in.dcs": RIGHT}),
            ("the left output is the input through the mirror", None, "parlow",
             ("real/in.dcs", "mirror/in.dcs", "r.dcs"), None, PARLOW_DONE,
             {"real/in.dcs": LEFT, "r.dcs": RIGHT}),
            ("the input through the mirror, the right output its real path", None, "parlow",
             ("mirror/in.dcs", "l.dcs", "real/in.dcs"), None, PARLOW_DONE,
             {"l.dcs": LEFT, "real/in.dcs": RIGHT}),
            ("the output is the left input through the mirror", None, "kestry",
             ("real/cl.dcs", "cr.dcs", "mirror/cl.dcs"), None, KESTRY_DONE,
             {"real/cl.dcs": JOINED, "real/cr.dcs": CR}),
            ("the output is the right input through the mirror", None, "kestry",
             ("cl.dcs", "real/cr.dcs", "mirror/cr.dcs"), None, KESTRY_DONE,
             {"real/cr.dcs": JOINED, "cl.dcs": CL}),
            ("past the budget, the right output is the input through the mirror", None,
             "parlow", ("real/in.dcs", "l.dcs", "mirror/in.dcs"), 0, M_ALLOC, untouched),
            ("past the budget, the input through the mirror", None, "parlow",
             ("mirror/in.dcs", "l.dcs", "real/in.dcs"), 0, M_ALLOC, untouched),
            ("past the budget, the output is the left input through the mirror", None,
             "kestry", ("real/cl.dcs", "cr.dcs", "mirror/cl.dcs"), 0, M_LEFT,
             {"real/cl.dcs": CL, "real/cr.dcs": CR}),
            # The right must be held whole: so must the left, which is
            # past its half of the budget.
            ("past the budget, the output is the right input through the mirror", None,
             "kestry", ("cl.dcs", "real/cr.dcs", "mirror/cr.dcs"), 0, M_LEFT,
             {"real/cr.dcs": CR, "cl.dcs": CL}),
        ]
        self.check_rows(rows, mount)

    def test_overlay(self):
        # upper: whether the file is in the upper layer, where it is the
        # merged file; else it is in the lower layer only, and the write
        # copies it up, leaving the lower one as it was.
        def mount(upper):
            self.remove("l.dcs")
            return self.overlay(DATA, DATA if upper else None), {}

        def refused(upper):
            return {"l.dcs": None, "upper/in.dcs": DATA if upper else None, "lower/in.dcs": DATA}

        split = {"l.dcs": LEFT, "upper/in.dcs": RIGHT, "lower/in.dcs": DATA}
        rows = [
            ("the merged input, the right output in the upper layer", True, "parlow",
             ("merged/in.dcs", "l.dcs", "upper/in.dcs"), None, PARLOW_DONE, split),
            ("the input in the upper layer, the right output merged", True, "parlow",
             ("upper/in.dcs", "l.dcs", "merged/in.dcs"), None, PARLOW_DONE, split),
            ("the input in the lower layer, the right output merged", False, "parlow",
             ("lower/in.dcs", "l.dcs", "merged/in.dcs"), None, PARLOW_DONE, split),
            ("past the budget, the merged input, the output in the upper layer", True,
             "parlow", ("merged/in.dcs", "l.dcs", "upper/in.dcs"), 0, M_ALLOC, refused(True)),
            ("past the budget, the input in the upper layer, the output merged", True,
             "parlow", ("upper/in.dcs", "l.dcs", "merged/in.dcs"), 0, M_ALLOC, refused(True)),
            ("past the budget, the input in the lower layer, the output merged", False,
             "parlow", ("lower/in.dcs", "l.dcs", "merged/in.dcs"), 0, M_ALLOC, refused(False)),
        ]
        self.check_rows(rows, mount)

    @unittest.skipUnless(shutil.which("losetup"), "no losetup (Debian package mount)")
    def test_loop_device(self):
        # arg: the file behind the device, and what the device holds
        # afterwards (None: not looked at, its file has been cut).
        def mount(arg):
            self.put("in.dcs", DATA)
            self.put("cl.dcs", CL)
            self.put("cr.dcs", CR)
            self.remove("l.dcs")
            p = subprocess.run(["losetup", "-f", "--show", self.path(arg[0])],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if p.returncode != 0:
                self.skipTest("no loop device can be set up here: " + p.stderr.decode().strip())
            dev = p.stdout.decode().strip()
            return self.later(lambda: subprocess.run(["losetup", "-d", dev])), {"dev": dev}

        def on_device(arg, names):
            # The device's cache and its file's are two: what went through
            # the device is pushed on to the file, and the device's own
            # copy dropped, before either is read. A run's last close does
            # that only where no other process has the device open.
            subprocess.run(["blockdev", "--flushbufs", names["dev"]], check=True)
            if arg[1] is not None:
                with open(names["dev"], "rb") as f:
                    self.assertTrue(f.read() == arg[1], "the device's bytes differ")

        untouched = {"in.dcs": DATA, "l.dcs": None}
        rows = [
            ("the right output is the device over the input", ("in.dcs", RIGHT + DATA[H:]),
             "parlow", ("in.dcs", "l.dcs", "{dev}"), None, PARLOW_DONE,
             {"l.dcs": LEFT, "in.dcs": RIGHT + DATA[H:]}),
            ("the input is the device, the right output the file behind it", ("in.dcs", None),
             "parlow", ("{dev}", "l.dcs", "in.dcs"), None, PARLOW_DONE,
             {"l.dcs": LEFT, "in.dcs": RIGHT}),
            ("the left input is the device, the output the file behind it", ("cl.dcs", None),
             "kestry", ("{dev}", "cr.dcs", "cl.dcs"), None, KESTRY_DONE,
             {"cl.dcs": JOINED, "cr.dcs": CR}),
            ("past the budget, the right output is the device over the input",
             ("in.dcs", DATA), "parlow", ("in.dcs", "l.dcs", "{dev}"), 0, M_ALLOC, untouched),
            ("past the budget, the input is the device", ("in.dcs", DATA),
             "parlow", ("{dev}", "l.dcs", "in.dcs"), 0, M_ALLOC, untouched),
            ("past the budget, the left input is the device", ("cl.dcs", CL),
             "kestry", ("{dev}", "cr.dcs", "cl.dcs"), 0, M_LEFT, {"cl.dcs": CL, "cr.dcs": CR}),
        ]
        def skip(args, memory):
            # Standard C++ tells the size of regular files only.
            if PORTABLE and args[2] == "{dev}" and memory == 0:
                return "the plain standard C++ build cannot measure a disk named as an output"
            return None

        self.check_rows(rows, mount, on_device, skip)


@unittest.skipIf(WINDOWS, "FUSE mounts and overlays are for the POSIX builds")
@unittest.skipIf(PORTABLE, "the plain standard C++ build reads an input past the budget from "
                 "its file as the outputs are written")
@needs_root
class ChangedElsewhere(Mounts):
    """An input on a file system whose files change where no lease or time
    of its own shows it: a FUSE mirror rewritten through its source folder,
    an overlay whose lower file is rewritten. Such an input is held in a
    buffer, or copied to the temporary file past the budget: the run gives
    the split or join of the input as it was read, or the read message."""

    def mirror(self, options=()):
        os.makedirs(self.path("real"), exist_ok=True)
        self.put("real/in.dcs", BIG)
        self.put("cr.dcs", BIG_CR)
        self.remove("r.dcs")
        return self.bindfs("real", "mirror", *options)

    def overlay_of_big(self):
        self.remove("r.dcs")
        return self.overlay(BIG)

    def rewrite(self, path, keep_times):
        """Rewrites path in place with NEW_BIG's bytes; keep_times: and sets
        its times back as they were."""
        st = os.stat(self.path(path))
        with open(self.path(path), "r+b") as f:
            f.write(NEW_BIG[:st.st_size])
        if keep_times:
            os.utime(self.path(path), ns=(st.st_atime_ns, st.st_mtime_ns))

    def run_rewritten(self, prog, args, memory, path, keep_times=False):
        """Runs prog, rewrites path once its output FIFO has its first
        bytes, and checks the outcome."""
        run = self.kestry if prog == "kestry" else self.parlow
        drain = Drain(self.path("o.fifo" if prog == "kestry" else "l.fifo"))
        program = Task(run, *args, memory=memory)
        program.start()
        try:
            until(lambda: drain.first.is_set() or not program.is_alive(),
                  "the first bytes of the output")
            self.rewrite(path, keep_times)
        finally:
            drain.go.set()
            res = program.join_value()
            got = drain.finish()
        read = M_READ_LEFT if prog == "kestry" else M_READ
        if res.out == read:
            self.assertEqual(res.rc, 1)
            return
        self.assertRun(res, KESTRY_DONE if prog == "kestry" else PARLOW_DONE, 0)
        if prog == "kestry":
            self.assertEqual(len(got), len(BIG_JOINED))
            self.assertTrue(got == BIG_JOINED, "o.fifo: bytes differ")
        else:
            self.assertEqual(len(got), len(BIG_LEFT))
            self.assertTrue(got == BIG_LEFT, "l.fifo: bytes differ")
            self.assertFiles({"r.dcs": BIG_RIGHT})

    def setUp(self):
        super().setUp()
        os.mkfifo(self.path("l.fifo"))
        os.mkfifo(self.path("o.fifo"))

    def test_fuse_source_rewritten(self):
        rows = [("parlow", ("mirror/in.dcs", "l.fifo", "r.dcs")),
                ("kestry", ("mirror/in.dcs", "cr.dcs", "o.fifo"))]
        for memory, where in ((None, "held"), (0, "past the budget")):
            for prog, args in rows:
                with self.subTest(f"{prog}, {where}"):
                    undo = self.mirror()
                    try:
                        self.run_rewritten(prog, args, memory, "real/in.dcs")
                    finally:
                        self.now(undo)

    def test_fuse_times_kept(self):
        # The mirror shows the modification time as the change time too:
        # set back, neither tells the rewrite.
        for memory, where in ((None, "held"), (0, "past the budget")):
            with self.subTest(where):
                undo = self.mirror(["--ctime-from-mtime"])
                try:
                    self.run_rewritten("parlow", ("mirror/in.dcs", "l.fifo", "r.dcs"), memory,
                                       "real/in.dcs", keep_times=True)
                finally:
                    self.now(undo)

    def test_overlay_lower_rewritten(self):
        for memory, where in ((None, "held"), (0, "past the budget")):
            with self.subTest(where):
                undo = self.overlay_of_big()
                try:
                    self.run_rewritten("parlow", ("merged/in.dcs", "l.fifo", "r.dcs"), memory,
                                       "lower/in.dcs")
                finally:
                    self.now(undo)


@unittest.skipIf(WINDOWS or PORTABLE, "standard C++ tells no devices apart: there an output of "
                 "the input's size is taken for it wherever it is")
class SameSize(Case):
    """An output of the input's very size beside it, on its own device, is
    another file: past the budget the run goes on and writes over it."""

    def test_same_size_beside(self):
        rows = [
            ("parlow", ("in.dcs", "l.dcs", "r.dcs"), "r.dcs", len(DATA),
             {"l.dcs": LEFT, "r.dcs": RIGHT, "in.dcs": DATA}),
            ("parlow", ("in.dcs", "l.dcs", "r.dcs"), "l.dcs", len(DATA),
             {"l.dcs": LEFT, "r.dcs": RIGHT, "in.dcs": DATA}),
            ("kestry", ("cl.dcs", "cr.dcs", "o.dcs"), "o.dcs", len(CL),
             {"o.dcs": JOINED, "cl.dcs": CL, "cr.dcs": CR}),
            ("kestry", ("cl.dcs", "cr.dcs", "o.dcs"), "o.dcs", len(CR),
             {"o.dcs": JOINED, "cl.dcs": CL, "cr.dcs": CR}),
        ]
        for prog, args, old, size, want in rows:
            with self.subTest(f"{prog}, an old {old} of {size} bytes"):
                self.put("in.dcs", DATA)
                self.put("cl.dcs", CL)
                self.put("cr.dcs", CR)
                self.remove("l.dcs", "r.dcs", "o.dcs")
                self.put(old, NEW[:size])
                run = self.kestry if prog == "kestry" else self.parlow
                res = run(*args, memory=0)
                self.assertRun(res, KESTRY_DONE if prog == "kestry" else PARLOW_DONE, 0)
                self.assertFiles(want)


@unittest.skipIf(WINDOWS, "the streams are POSIX pipes")
@needs_root
class PrivateSpill(Mounts):
    """A stream past the budget goes to a temporary file in TMPDIR that no
    one else may reach. On FUSE (bindfs), which has no O_TMPFILE and keeps
    an unlinked open file under a .fuse_hidden name, none is made: the run
    is refused and leaves nothing there."""

    def test_fuse_tmpdir(self):
        os.mkdir(self.path("back"))
        self.bindfs("back", "tmp")
        self.put("s.dcs", STREAM)
        self.put("cl.dcs", STREAM)
        self.put("cr.dcs", STREAM)
        rows = [
            ("parlow, a pipe", 'cat s.dcs | "$0" /dev/stdin l.dcs r.dcs', M_ALLOC),
            ("parlow, a process substitution", '"$0" <(cat s.dcs) l.dcs r.dcs', M_ALLOC),
            ("kestry, the left a pipe", 'cat cl.dcs | "$1" /dev/stdin cr.dcs o.dcs', M_LEFT),
            # The POSIX engine would copy the left file there too.
            ("kestry, the left a file past the budget, the right a pipe",
             '"$1" cl.dcs <(cat cr.dcs) o.dcs', M_LEFT if ENGINE == "posix" else M_RIGHT),
        ]
        for name, cmd, out in rows:
            with self.subTest(name):
                self.remove("l.dcs", "r.dcs")
                self.put("o.dcs", OLD)
                self.assertEqual(self.shell(cmd, DCS_MEMORY="1M", TMPDIR=self.path("tmp")),
                                 (out, 1))
                self.assertFiles({"l.dcs": None, "r.dcs": None, "o.dcs": OLD})
                self.assertEqual(os.listdir(self.path("tmp")), [])
                self.assertEqual(os.listdir(self.path("back")), [])


if __name__ == "__main__":
    main()
