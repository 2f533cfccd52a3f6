"""Inputs that change under the run. Another process that rewrites an input
while it is read, or that can reach it under another name, must never
leave a quiet "Done." over outputs of another version, nor an emptied
input: what a user gets is the split or join of the input as it stood
when read, or that input's read failure (status 1), or, where the input
cannot be kept apart, a refusal that touches nothing.

The runs are kept going by an output (or a right input) that is a FIFO,
which the test drains, or feeds, only once the other writer has got in or
is seen waiting for the program."""
import contextlib
import fcntl
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import unittest

from harness import (BLOCK, ENGINE, KESTRY_DONE, NL, PAIR, PARLOW_DONE, PORTABLE, WINDOWS, Case,
                     Mounted, half, join_model, main, needs, rand_bytes, split_model)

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
NEW_CR = rand_bytes(rng, len(CR))
JOINED = join_model(CL, CR)
# A recording: its writer redoes its last pair in place and goes on.
REDONE = rand_bytes(rng, PAIR + 512 + 3 * PAIR)
STREAM = rand_bytes(rng, 3 * (1 << 20) + 12345)  # three times the budget below

ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
LEASE_BREAK = "/proc/sys/fs/lease-break-time"
WAIT = 120  # seconds: how long a step may take before the row is given up

# Rewrites a file in place with the bytes of another.
REWRITE = """
import sys
with open(sys.argv[1], "r+b") as f, open(sys.argv[2], "rb") as new:
    f.write(new.read())
"""
# The same, but it says when its open is done and writes only when told:
# bytes that the program handed on by reference (splice) to a pipe that
# is drained after the run must not change under the test.
TOLD = """
import sys
with open(sys.argv[1], "r+b") as f:
    print("open", flush=True)
    sys.stdin.readline()
    with open(sys.argv[2], "rb") as new:
        f.write(new.read())
"""


def inode(path):
    st = os.stat(path)
    return "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)


def leases(path, state=""):
    """The lines of /proc/locks for a lease on path (in that state)."""
    key = inode(path)
    with open("/proc/locks") as f:
        return [line for line in f
                if "LEASE" in line.split() and key in line.split() and state in line]


def leases_work(folder):
    """True where a file in folder takes a read lease."""
    probe = os.path.join(folder, "lease-probe")
    with open(probe, "wb"):
        pass
    fd = os.open(probe, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
        os.remove(probe)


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
    """Another process that rewrites the file at path with the bytes of the
    file new: dd, cp, Python, or Python that writes only when told. opened
    is set once its open is done (for the others: once it has ended)."""

    def __init__(self, case, how, path, new):
        self.path = case.path(path)
        self.told = how == "told"
        cmd = {"dd": ["dd", "if=" + new, "of=" + path, "bs=64K", "conv=notrunc", "status=none"],
               "cp": ["cp", new, path],
               "python": [sys.executable, "-c", REWRITE, path, new],
               "told": [sys.executable, "-c", TOLD, path, new]}[how]
        self.p = subprocess.Popen(cmd, cwd=case.dir,
                                  stdin=subprocess.PIPE if self.told else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE if self.told else subprocess.DEVNULL)
        self.opened = threading.Event()
        self.watch = Task(self.wait_open)
        self.watch.start()

    def wait_open(self):
        if self.told:
            self.p.stdout.readline()
        else:
            self.p.wait()
        self.opened.set()

    def waiting(self):
        """True while its open waits for a lease on the file to be given back."""
        return bool(leases(self.path, "BREAKING"))

    def finish(self):
        """Lets it write, and waits for it to end; its status."""
        if self.p.returncode is not None:
            return self.p.returncode
        if self.told:
            with contextlib.suppress(BrokenPipeError):
                self.p.stdin.write(b"go\n")
                self.p.stdin.close()
        try:
            rc = self.p.wait(WAIT)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()
            if self.told:
                self.p.stdout.close()
                if not self.p.stdin.closed:
                    self.p.stdin.close()
        self.watch.join_value()
        return rc


@unittest.skipIf(WINDOWS, "FIFOs, /proc and leases are POSIX and Linux only")
@unittest.skipIf(PORTABLE, "the plain standard C++ build takes no leases and reads an input "
                 "past the budget from its file as the outputs are written")
@needs("lease")
class Rewritten(Case):
    """An input rewritten by another process while the program runs."""

    def setUp(self):
        super().setUp()
        if not leases_work(self.dir):
            self.skipTest("the scratch folder's file system takes no leases")
        if not os.access("/proc/locks", os.R_OK):
            self.skipTest("no /proc/locks to see a writer wait for a lease")
        self.put("new.dcs", NEW)
        self.put("new_cl.dcs", NEW_CL)
        self.put("new_cr.dcs", NEW_CR)
        os.mkfifo(self.path("l.fifo"))
        os.mkfifo(self.path("o.fifo"))
        os.mkfifo(self.path("rs.fifo"))

    def fresh(self):
        self.put("in.dcs", DATA)
        self.put("cl.dcs", CL)
        self.put("cr.dcs", CR)
        self.put("o.dcs", OLD)
        self.remove("r.dcs")

    def race(self, prog, args, moment, writers, memory, broken):
        """Runs prog with args; at the moment ("write": the output FIFO has
        its first bytes; "read": the input is held, the output FIFO not yet
        open; "right": the left is held, the right FIFO opened), starts the
        writers (how, path, new); waits until each has got in or, unless
        the lease is to break, is seen waiting for the program; then lets
        the run go on. Returns the result, what the output FIFO got, and
        whether a writer got in before the run was let go on."""
        fifo = "o.fifo" if prog == "kestry" else "l.fifo"
        run = self.kestry if prog == "kestry" else self.parlow
        drain = feed = None
        if fifo in args:
            drain = Drain(self.path(fifo), open_at_once=moment != "read")
        if "rs.fifo" in args:
            feed = Feed(self.path("rs.fifo"), CR)
        program = Task(run, *args, memory=memory)
        program.start()
        started = []
        try:
            if moment == "write":
                until(lambda: drain.first.is_set() or not program.is_alive(),
                      "the first bytes of the output")
            elif moment == "right":
                until(lambda: feed.opened.is_set() or not program.is_alive(),
                      "the program to open its right input")
            else:
                # Where no lease is listed, the program is left a while to
                # read its input: it waits on the FIFO all the same.
                with contextlib.suppress(AssertionError):
                    until(lambda: leases(self.path(args[0])) or not program.is_alive(),
                          "a lease on the input", give_up=5)
            for how, path, new in writers:
                started.append(Writer(self, how, path, new))
            for w in started:
                until(lambda: w.opened.is_set() or (not broken and w.waiting()),
                      "the writer to get in or to wait")
            early = any(w.opened.is_set() for w in started)
            for w in started:
                if w.opened.is_set():
                    self.assertEqual(w.finish(), 0)
        finally:
            for part in (drain, feed):
                if part is not None:
                    part.go.set()
            res = program.join_value()
            got = drain.finish() if drain is not None else None
            if feed is not None:
                feed.finish()
            # Those still waiting get in once the program has ended.
            for w in started:
                self.assertEqual(w.finish(), 0)
        return res, got, early

    # name, program, arguments, moment, writers, memory budget, read failure
    HELD = [
        ("parlow, dd over the input during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("dd", "in.dcs", "new.dcs")], None, M_READ),
        ("parlow, Python rewriting the input during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("python", "in.dcs", "new.dcs")], None, M_READ),
        ("parlow, cp over the input during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("cp", "in.dcs", "new.dcs")], None, M_READ),
        ("parlow past the budget, the input rewritten during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("told", "in.dcs", "new.dcs")], 0, M_READ),
        ("parlow, dd over the input between its read and the first output", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "read", [("dd", "in.dcs", "new.dcs")], None, M_READ),
        ("kestry, dd over the left input during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("dd", "cl.dcs", "new_cl.dcs")], None,
         M_READ_LEFT),
        ("kestry, Python rewriting the right input during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("python", "cr.dcs", "new_cr.dcs")], None,
         M_READ_RIGHT),
        ("kestry, cp over the left input during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("cp", "cl.dcs", "new_cl.dcs")], None,
         M_READ_LEFT),
        ("kestry past the budget, the left input rewritten during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("told", "cl.dcs", "new_cl.dcs")], 0,
         M_READ_LEFT),
        ("kestry past the budget, the right input rewritten during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("told", "cr.dcs", "new_cr.dcs")], 0,
         M_READ_RIGHT),
        ("kestry, dd over the left input while the right is read", "kestry",
         ("cl.dcs", "rs.fifo", "o.dcs"), "right", [("dd", "cl.dcs", "new_cl.dcs")], None,
         M_READ_LEFT),
    ]

    def outputs(self, prog, args, got):
        """What each output holds: the FIFO's bytes as read, the others'
        files (None where there is none)."""
        names = args[2:] if prog == "kestry" else args[1:]
        return {name: got if name.endswith(".fifo") else self.get(name) for name in names}

    def test_writer_waits_for_the_run(self):
        # A writer's open waits until the run ends: the outputs are those
        # of the input as read. Should the system break the lease first,
        # the run must end in the input's read failure instead.
        for name, prog, args, moment, writers, memory, failed in self.HELD:
            with self.subTest(name):
                self.fresh()
                res, got, early = self.race(prog, args, moment, writers, memory, broken=False)
                if early or res.out == failed:
                    self.assertRun(res, failed, 1)
                else:
                    self.assertRun(res, KESTRY_DONE if prog == "kestry" else PARLOW_DONE, 0)
                    have = self.outputs(prog, args, got)
                    if prog == "kestry":
                        want = dict(zip(have, [JOINED]))
                    else:
                        want = dict(zip(have, [LEFT, RIGHT]))
                    for out, data in want.items():
                        self.assertEqual(len(have[out]), len(data), out)
                        self.assertTrue(have[out] == data, f"{out}: bytes differ")
                # Once the run is over, the writers got in.
                for how, path, new in writers:
                    self.assertTrue(self.get(path) == self.get(new), f"{path} not rewritten")

    # name, program, arguments, moment, writers, memory budget, stdout,
    # and the outputs afterwards: each one's length as written, or its
    # bytes where it is left as it was (None: no file); a second way where
    # either may be
    WRITTEN = {"l.fifo": H, "r.dcs": H}
    JOIN_WRITTEN = {"o.fifo": len(JOINED)}
    BROKEN = [
        ("parlow, dd over the input during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("dd", "in.dcs", "new.dcs")], None, M_READ,
         [WRITTEN]),
        ("parlow, cp over the input during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("cp", "in.dcs", "new.dcs")], None, M_READ,
         [WRITTEN]),
        ("parlow past the budget, the input rewritten during the left write", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "write", [("told", "in.dcs", "new.dcs")], 0, M_READ,
         [WRITTEN]),
        ("kestry, dd over the left input during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("dd", "cl.dcs", "new_cl.dcs")], None,
         M_READ_LEFT, [JOIN_WRITTEN]),
        ("kestry, Python rewriting the right input during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("python", "cr.dcs", "new_cr.dcs")], None,
         M_READ_RIGHT, [JOIN_WRITTEN]),
        ("kestry, both inputs rewritten during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write",
         [("dd", "cl.dcs", "new_cl.dcs"), ("dd", "cr.dcs", "new_cr.dcs")], None, M_READ_LEFT,
         [JOIN_WRITTEN]),
        ("kestry past the budget, the right input rewritten during the write", "kestry",
         ("cl.dcs", "cr.dcs", "o.fifo"), "write", [("told", "cr.dcs", "new_cr.dcs")], 0,
         M_READ_RIGHT, [JOIN_WRITTEN]),
        # Found before the output is opened: it is left as it was.
        ("kestry, dd over the left input while the right is read", "kestry",
         ("cl.dcs", "rs.fifo", "o.dcs"), "right", [("dd", "cl.dcs", "new_cl.dcs")], None,
         M_READ_LEFT, [{"o.dcs": OLD}]),
        # Held before the writer starts, so found after the writes; the
        # check before the first output would find it had the program been
        # held up past the break, and then nothing is written.
        ("parlow, dd over the input between its read and the first output", "parlow",
         ("in.dcs", "l.fifo", "r.dcs"), "read", [("dd", "in.dcs", "new.dcs")], None, M_READ,
         [WRITTEN, {"l.fifo": 0, "r.dcs": None}]),
    ]

    @staticmethod
    def shape(have, want):
        return {name: len(have[name]) if isinstance(n, int) and have[name] is not None
                else have[name] for name, n in want.items()}

    @unittest.skipUnless(os.access(LEASE_BREAK, os.W_OK),
                         "setting the lease break time needs root and a writable /proc/sys")
    def test_lease_broken(self):
        # The system breaks a lease after lease-break-time seconds; the
        # writer then gets in during the writes, and the run must end in
        # the input's read failure, never "Done.".
        with open(LEASE_BREAK) as f:
            saved = f.read()
        try:
            with open(LEASE_BREAK, "w") as f:
                f.write("1")
            for name, prog, args, moment, writers, memory, out, ways in self.BROKEN:
                with self.subTest(name):
                    self.fresh()
                    res, got, _ = self.race(prog, args, moment, writers, memory, broken=True)
                    self.assertRun(res, out, 1)
                    have = self.outputs(prog, args, got)
                    self.assertIn(self.shape(have, ways[0]), ways)
        finally:
            with open(LEASE_BREAK, "w") as f:
                f.write(saved)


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

    def bindfs(self, src, dst):
        """dst mirrors src through FUSE; what unmounts it."""
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        if shutil.which("bindfs") is None:
            self.skipTest("no bindfs (Debian package bindfs)")
        os.makedirs(self.path(dst), exist_ok=True)
        p = subprocess.run(["bindfs", self.path(src), self.path(dst)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("bindfs cannot mount here: " + p.stderr.decode().strip())
        return self.later(lambda: self.unmount(self.path(dst)))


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
            for name in ("lower", "upper", "work", "merged"):
                shutil.rmtree(self.path(name), ignore_errors=True)
                os.mkdir(self.path(name))
            self.put("lower/in.dcs", DATA)
            if upper:
                self.put("upper/in.dcs", DATA)
            self.remove("l.dcs")
            p = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work"
                                .format(self.dir), self.path("merged")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if p.returncode != 0:
                self.skipTest("no overlay can be mounted here: " + p.stderr.decode().strip())
            return self.later(lambda: self.unmount(self.path("merged"))), {}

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
