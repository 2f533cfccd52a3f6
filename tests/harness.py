"""Runs the built programs as a user would and looks at what they leave.

The programs and how to start them come from the environment, set by CTest:
PARLOW, KESTRY       the programs
LAUNCHER             optional command that runs them (wine for .exe files)
FAULT_LIB            optional preload library that makes planned calls fail
EIOFS                optional FUSE file system whose file fails to read part way
FC_STANDIN           optional stand-in for Windows' fc /b, which wine's compares nothing
SANITIZED=1          built with sanitizers: no address-space limits
PORTABLE=1           built with the plain standard C++ I/O
ENGINE               the platform engine built: linux, posix, portable or windows
SLOW_TESTS=1         run the slow rows too (the whole suite), not only the quick loop
"""
from __future__ import annotations

import dataclasses
import fcntl
import os
import random
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import threading
import sys
import tempfile
import time
import unittest

PARLOW = os.environ.get("PARLOW", "")
KESTRY = os.environ.get("KESTRY", "")
LAUNCHER = shlex.split(os.environ.get("LAUNCHER", ""))
FAULT_LIB = os.environ.get("FAULT_LIB", "")
EIOFS = os.environ.get("EIOFS", "")
FC_STANDIN = os.environ.get("FC_STANDIN", "")
SANITIZED = os.environ.get("SANITIZED") == "1"
PORTABLE = os.environ.get("PORTABLE") == "1"
ENGINE = os.environ.get("ENGINE", "")
SLOW_TESTS = os.environ.get("SLOW_TESTS") == "1"
WINDOWS = PARLOW.endswith(".exe")
# Programs of this system's own that see Linux's /proc, /sys and /dev/full.
LINUX = sys.platform.startswith("linux") and not WINDOWS
# Standard output is a text stream: its line end is the platform's own.
NL = b"\r\n" if WINDOWS else b"\n"

BLOCK = 16384
PAIR = 2 * BLOCK
FILL = 8
MIB = 1 << 20
# Past the memory budget an input file is read in windows of this many
# rows: pairs of parlow's input, a block of each of kestry's.
ROWS = 256
WIN = ROWS * PAIR  # the bytes of parlow's input in a window
SHARE = ROWS * BLOCK  # a window's share of a channel; a window of each of kestry's inputs

# What the programs print, byte for byte: the usage and closing lines have
# no line end, every message has one.
PARLOW_USAGE = b"parlow in.dcs outleft.dcs outright.dcs"
KESTRY_USAGE = b"kestry left.dcs right.dcs output.dcs"
PARLOW_DONE = b"Done." + NL + b"(block size = 16384)"
KESTRY_DONE = b"Done."
CLOSING = (PARLOW_USAGE, KESTRY_USAGE, PARLOW_DONE, KESTRY_DONE)
# parlow's messages.
M_OPEN = b"Error opening file." + NL
M_TOO_LONG = b"Error: input file too long." + NL
M_ALLOC = b"Error allocating memory." + NL
M_READ = b"Error copying file to memory?" + NL
M_CREATE_LEFT = b"Error creating left channel file." + NL
M_CREATE_RIGHT = b"Error creating right channel file." + NL
M_WRITE_LEFT = b"Error during the write of left channel file." + NL
M_WRITE_RIGHT = b"Error during the write of right channel file." + NL
M_CLOSE_LEFT = b"Error closing left channel file." + NL
M_CLOSE_RIGHT = b"Error closing right channel file." + NL
# kestry's, with its own spellings.
M_OPEN_LEFT = b"Error opening left channel file." + NL
M_OPEN_RIGHT = b"Error opening right channel file." + NL
M_ALLOC_LEFT = b"Error alocating buffer for left channel file." + NL
M_ALLOC_RIGHT = b"Error alocating buffer for right channel file." + NL
M_READ_LEFT = b"Error reading left channel file." + NL
M_READ_RIGHT = b"Error reading right channel file." + NL
M_CREATE_OUT = b"Erro creating output file." + NL
M_WRITE_OUT = b"Error writing on output file." + NL
M_CLOSE_OUT = b"Error closing output file." + NL


def memory_ignored(value):
    """The line on standard error, the one beside the progress line, of a
    DCS_MEMORY that cannot be read."""
    return (b"DCS_MEMORY=" + value + b" is ignored: it takes bytes, or a whole number with K, M or G"
            + NL)

# Why a row or test cannot run on this build, for each thing it needs.
NEEDS = {
    "posix": (WINDOWS, "Windows programs have no POSIX devices, FIFOs, /dev/stdin pipes, "
              "descriptors or links"),
    "linux": (not LINUX, "needs Linux's /proc, /sys and /dev/full"),
    "native": (PORTABLE, "the plain standard C++ build neither keeps descriptors taken nor "
               "turns signals into failed writes"),
    "limit": (SANITIZED or WINDOWS, "resource limits (setrlimit) are POSIX only" if WINDOWS
              else "the sanitizers reserve terabytes of address space, so no address-space "
              "limit can be set"),
    "tmpdir": (WINDOWS, "under wine TMPDIR is wine's own, and must exist"),
    "faults": (not FAULT_LIB or WINDOWS, "the fault library is built on Linux, and preloads "
               "into ELF programs only"),
    "wine faults": (not (FAULT_LIB and WINDOWS and LAUNCHER), "the fault library preloaded "
                    "into wine, for the host calls that the Windows build's calls become"),
    # The engine of macOS and the BSDs, built on Linux to be tested.
    "lease": (ENGINE == "posix", "the POSIX engine takes no lease: every input is read into a "
              "buffer, or past the budget into a temporary file as a stream is, and a change to "
              "the input after that is not seen"),
    "linux-engine": (ENGINE == "posix", "the POSIX engine reads neither a control group's memory "
                     "limit nor the room left now (/proc/meminfo): Linux's own"),
}


def why_not(needs):
    """The reason that something needing needs cannot run here, or None."""
    for n in needs:
        cannot, reason = NEEDS[n]
        if cannot:
            return reason
    return None


def needs(*what):
    """Skips a test, or a class of them, with its reason where this build
    lacks what it needs (NEEDS)."""
    reason = why_not(what)
    return unittest.skipIf(reason is not None, reason or "")


posix_only = needs("posix")
# Rows that take long (gigabytes, races, control groups, a terminal):
# left out of the everyday loop, run by the whole suite.
slow = unittest.skipUnless(SLOW_TESTS, "a slow row: the whole suite runs it "
                           "(cmake --workflow --preset full)")
linux_only = needs("linux")
rlimit_ok = needs("limit")
faults = needs("faults")


def half(n):
    """The channel length: n / 2 rounded once to single precision, then up."""
    f = struct.unpack("<f", struct.pack("<f", n / 2))[0]
    c = int(f)
    return c if c == f else c + 1


def split_model(data, h):
    """What parlow must write for an input and a channel length h."""
    pairs = len(data) // PAIR
    left = b"".join(data[k * PAIR:k * PAIR + BLOCK] for k in range(pairs))
    right = b"".join(data[k * PAIR + BLOCK:(k + 1) * PAIR] for k in range(pairs))
    pad = bytes(h - len(left))
    return left + pad, right + pad


def join_model(left, right):
    """What kestry must write for two channel files (left rules the length)."""
    n = len(left)
    pairs = n // BLOCK
    out = b"".join(left[k * BLOCK:(k + 1) * BLOCK] + right[k * BLOCK:(k + 1) * BLOCK]
                   for k in range(pairs))
    total = -(-2 * n // BLOCK) * BLOCK
    return out + bytes([FILL]) * (total - len(out))


def rand_bytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


# Shared inputs, the same in every test file. OLD is what an output path
# held before a run: one that fails early leaves it as it was.
OLD = b"an older file"
_rng = random.Random(2024)
DATA = rand_bytes(_rng, 2 * PAIR + 5)  # two pairs and a tail: both channels padded
LEFT, RIGHT = split_model(DATA, half(len(DATA)))
CL, CR = rand_bytes(_rng, 2 * BLOCK + 1), rand_bytes(_rng, 2 * BLOCK + 4)  # the right longer
JOINED = join_model(CL, CR)
# Longer than the first chunk a stream's buffer takes (1 MiB), so that the
# buffer grows; three times a budget of 1 MiB, and odd.
STREAM = rand_bytes(_rng, 3 * MIB + 12345)
STREAM_LEFT, STREAM_RIGHT = split_model(STREAM, half(len(STREAM)))


@dataclasses.dataclass(frozen=True)
class Row:
    """One case of a table. program ("parlow" or "kestry") runs with args:
    a tuple of arguments, or a bash line in which "$0" is parlow and "$1"
    kestry; options are run()'s keywords (a line takes memory, tmpdir and
    timeout). Then stdout must be these bytes (None: not read), the status
    this one (None: 0 after a usage or closing line, 1 after a message),
    and each path in files hold its bytes (None: no such path).
    needs: what the build must have (NEEDS). plan: the fault plan
    (tests/fault.cpp), whose every item must act. plain: what differs in
    the plain standard C++ build (its stdout, files or plan; a plan of
    None: that build makes no such call); posix: the same for the POSIX
    engine."""
    name: str
    program: str
    args: tuple | str
    stdout: bytes | None
    status: int | None = None
    files: dict = dataclasses.field(default_factory=dict)
    options: dict = dataclasses.field(default_factory=dict)
    needs: tuple = ()
    plan: str | None = None
    plain: dict | None = None
    posix: dict | None = None

    def here(self):
        """The row as this build runs it, and the reason it cannot, if any."""
        variant = self.plain if PORTABLE else self.posix if ENGINE == "posix" else None
        row = dataclasses.replace(self, **variant) if variant else self
        planned = self.plan is not None or any(
            "plan" in (v or {}) for v in (self.plain, self.posix))
        reason = why_not(row.needs + (("faults",) if planned else ()))
        if reason is None and planned and row.plan is None:
            reason = ("the plain standard C++ build makes no such call" if PORTABLE else
                      "the POSIX engine makes no such call" if variant else
                      "only the plain standard C++ build makes such a call")
        if row.status is None:
            row = dataclasses.replace(row, status=0 if row.stdout in CLOSING else 1)
        return row, reason


class Result:
    def __init__(self, out, rc, err=None):
        self.out, self.rc, self.err = out, rc, err

    def __repr__(self):
        return f"Result(rc={self.rc}, out={self.out!r}, err={self.err!r})"


def run(prog, *args, cwd=None, limit_as=None, limit_fsize=None, plan=None,
        input=None, stdout=subprocess.PIPE, fault_log=None, closed=(),
        sigxfsz_default=False, memory=None, tmpdir=None, timeout=600, fd3=None,
        stderr=None):
    """Runs prog with args in cwd; returns its stdout bytes and exit status,
    and its stderr bytes where stderr is subprocess.PIPE.
    closed: descriptors to start it without. Under limit_fsize SIGXFSZ is
    ignored, as a shell can, unless sigxfsz_default asks for the default
    action, which kills a program that does not see to it. memory: the
    memory budget, given by DCS_MEMORY. tmpdir: TMPDIR, where a stream
    too long to hold goes. plan: the fault plan (tests/fault.cpp), whose
    firings fault_log records. fd3: a descriptor the program gets as its
    descriptor 3, which /dev/fd/3 names."""
    def prepare():
        if fd3 is not None:
            os.dup2(fd3, 3)
        for fd in closed:
            os.close(fd)
        if limit_as is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
        if limit_fsize is not None:
            signal.signal(signal.SIGXFSZ,
                          signal.SIG_DFL if sigxfsz_default else signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_fsize, limit_fsize))

    e = dict(os.environ)
    e.pop("DCS_MEMORY", None)
    if memory is not None:
        e["DCS_MEMORY"] = str(memory)
    if tmpdir is not None:
        e["TMPDIR"] = tmpdir
    if LAUNCHER:
        # wine reads the Unix names of files and arguments in the locale's
        # character set: only a UTF-8 one carries every script.
        e["LC_ALL"] = "C.UTF-8"
    if plan is not None:
        e["LD_PRELOAD"] = FAULT_LIB
        e["FAULT_PLAN"] = plan
        if fault_log is not None:
            e["FAULT_LOG"] = fault_log
    feed = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
    # A preexec hook forces a full fork: only where a limit needs it.
    limited = not WINDOWS and (limit_as is not None or limit_fsize is not None or closed or
                               fd3 is not None)
    p = subprocess.run(LAUNCHER + [prog, *args], cwd=cwd, stdout=stdout,
                       env=e, timeout=timeout, preexec_fn=prepare if limited else None,
                       pass_fds=(3,) if fd3 is not None else (), stderr=stderr, **feed)
    return Result(p.stdout, p.returncode, p.stderr)


class Case(unittest.TestCase):
    """A test in its own scratch folder; paths are relative to it. The
    programs' TMPDIR is a folder of its own, which every run must leave
    empty (not under wine, which keeps its own files there)."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="dcs-")
        self.dir = self._tmp.name
        self._spill = tempfile.TemporaryDirectory(prefix="dcs-tmp-")
        self.spill = self._spill.name

    def tearDown(self):
        left = os.listdir(self.spill)
        self._spill.cleanup()
        self._tmp.cleanup()
        if not WINDOWS:
            self.assertEqual(left, [], "a temporary file was left behind")

    def env(self, **more):
        """The environment for a shell that runs the programs itself."""
        e = dict(os.environ) if WINDOWS else dict(os.environ, TMPDIR=self.spill)
        e.update(more)
        return e

    def shell(self, cmd, timeout=120, **more):
        """cmd in bash in the scratch folder, "$0" parlow and "$1" kestry,
        with more added to the environment; its stdout bytes and status."""
        p = subprocess.run(["bash", "-c", cmd, PARLOW, KESTRY], cwd=self.dir,
                           env=self.env(**more), stdout=subprocess.PIPE, timeout=timeout)
        return p.stdout, p.returncode

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def sparse(self, name, size, marks=()):
        """A file of size bytes, zero but for (offset, bytes) marks."""
        with open(self.path(name), "wb") as f:
            for off, data in marks:
                f.seek(off)
                f.write(data)
            f.truncate(size)

    def get(self, name):
        """The file's bytes, or None where there is no file."""
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def remove(self, *names):
        """Removes each name that is there, a link itself and not its target."""
        for name in names:
            if os.path.lexists(self.path(name)):
                os.remove(self.path(name))

    def program(self, prog, *args, **kw):
        """Runs prog in the scratch folder, with this test's TMPDIR."""
        if not WINDOWS:
            kw.setdefault("tmpdir", self.spill)
        return run(prog, *args, cwd=self.dir, **kw)

    def parlow(self, *args, **kw):
        return self.program(PARLOW, *args, **kw)

    def kestry(self, *args, **kw):
        return self.program(KESTRY, *args, **kw)

    def assertRun(self, res, out, rc):
        self.assertEqual((res.out, res.rc), (out, rc))

    def assertFiles(self, expected):
        """expected: name -> bytes, or None for a path that must not exist."""
        for name, want in expected.items():
            got = self.get(name)
            if want is None or got is None:
                self.assertEqual(got, want, name)
            else:
                self.assertEqual(len(got), len(want), name)
                self.assertTrue(got == want, f"{name}: bytes differ")

    def go(self, row):
        """Runs row; its result, and the plan items that acted."""
        opts = dict(row.options)
        prog = PARLOW if row.program == "parlow" else KESTRY
        if isinstance(row.args, str):
            env = {"DCS_MEMORY": opts.pop("memory")} if "memory" in opts else {}
            if "tmpdir" in opts:
                env["TMPDIR"] = opts.pop("tmpdir")
            out, rc = self.shell(row.args, **opts, **env)
            return Result(out, rc), []
        log = None
        if row.plan is not None:
            log = self.path("fault.log")
            self.remove("fault.log")
            # Faults come on small inputs: a run that takes long has hung.
            opts.update(plan=row.plan, fault_log=log, timeout=60)
        out = opts.pop("stdout", None)
        if out == "full":  # the closing line cannot be written
            with open("/dev/full", "wb") as f:
                res = self.program(prog, *row.args, stdout=f, **opts)
        elif out == "pipe":  # /dev/fd/3 a pipe, read to its end into the file "pipe"
            r, w = os.pipe()
            with open(self.path("pipe"), "wb") as sink:
                def drain():
                    with os.fdopen(r, "rb") as src:
                        shutil.copyfileobj(src, sink)
                t = threading.Thread(target=drain)
                t.start()
                try:
                    res = self.program(prog, *row.args, fd3=w, **opts)
                finally:
                    os.close(w)
                    t.join()
        elif out == "gone":  # a pipe whose reader has left
            r, w = os.pipe()
            os.close(r)
            try:
                res = self.program(prog, *row.args, stdout=w, **opts)
            finally:
                os.close(w)
        else:
            res = self.program(prog, *row.args, **opts)
        fired = []
        if log is not None and os.path.exists(log):
            with open(log) as f:
                fired = [line.split()[1] for line in f if line.startswith("fired ")]
            self.remove("fault.log")
        return res, fired

    def check(self, rows, reset=None, after=None):
        """Each row in a subtest of its own, between reset() and after(); a
        row that this build cannot run is skipped with its reason."""
        for row in rows:
            with self.subTest(f"{row.program}: {row.name}"):
                row, reason = row.here()
                if reason is not None:
                    self.skipTest(reason)
                if reset is not None:
                    reset()
                res, fired = self.go(row)
                self.assertRun(res, row.stdout, row.status)
                self.assertFiles(row.files)
                for item in row.plan.split(",") if row.plan else ():
                    self.assertIn(item, fired, "the plan never hit this")
                if after is not None:
                    after()

    def listing(self):
        return sorted(os.listdir(self.dir))


class Gigabytes(Case):
    """A test that writes gigabytes to the disk. Builds tested side by side
    (one CTest each) take turns, a few at a time, so that together they
    never need more room than the disk has, whatever each saw free."""
    TURNS = 3

    def setUp(self):
        super().setUp()
        self._turn = None
        folder = tempfile.gettempdir()
        while self._turn is None:
            for i in range(self.TURNS):
                f = open(os.path.join(folder, f"dcs-gigabytes-{i}.lock"), "a")
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    f.close()
                    continue
                self._turn = f
                break
            else:
                time.sleep(0.5)

    def tearDown(self):
        super().tearDown()
        self._turn.close()


class Mounted(Case):
    """A test that mounts file systems in its scratch folder: everything
    mounted is undone before the folder goes, whatever happened."""

    def setUp(self):
        super().setUp()
        self.undo = []

    def tearDown(self):
        while self.undo:
            self.undo.pop()()
        super().tearDown()

    def later(self, fn):
        """fn undoes a mount: at the end of the test, or sooner by now(fn)."""
        self.undo.append(fn)
        return fn

    def now(self, fn):
        self.undo.remove(fn)
        fn()

    def tmpfs(self, name, size):
        """A tmpfs of size bytes, without huge pages, mounted at name; its
        path."""
        mnt = self.path(name)
        os.mkdir(mnt)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},huge=never", "tmpfs",
                            mnt], stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("no tmpfs mount: " + p.stderr.decode().strip())
        self.later(lambda: subprocess.run(["umount", mnt]))
        return mnt


class StopAtFirstFailure(unittest.TextTestResult):
    """Stops the run at the first failure or error. unittest's own failfast
    takes a skipped subtest for a failed one and ends its test there, so
    that the rows after a skipped one would never run."""

    def addError(self, test, err):
        super().addError(test, err)
        self.stop()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.stop()

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.stop()


def main():
    """unittest's main; -f or --failfast stops at the first failure."""
    stop = any(a in ("-f", "--failfast") for a in sys.argv[1:])
    argv = [a for a in sys.argv if a not in ("-f", "--failfast")]
    runner = unittest.TextTestRunner(verbosity=2, warnings=None if sys.warnoptions else "default",
                                     resultclass=StopAtFirstFailure if stop else None)
    unittest.main(argv=argv, testRunner=runner)
