"""Runs the built programs as a user would and looks at what they leave.

The programs and how to start them come from the environment, set by CTest:
PARLOW, KESTRY       the programs
LAUNCHER             optional command that runs them (wine for .exe files)
FAULT_LIB            optional preload library that makes chosen calls fail
EIOFS                optional FUSE file system whose file fails to read part way
SANITIZED=1          built with sanitizers: no address-space limits
PORTABLE=1           built with the plain standard C++ I/O
"""
import os
import resource
import shlex
import signal
import struct
import subprocess
import tempfile
import unittest

PARLOW = os.environ.get("PARLOW", "")
KESTRY = os.environ.get("KESTRY", "")
LAUNCHER = shlex.split(os.environ.get("LAUNCHER", ""))
FAULT_LIB = os.environ.get("FAULT_LIB", "")
EIOFS = os.environ.get("EIOFS", "")
SANITIZED = os.environ.get("SANITIZED") == "1"
PORTABLE = os.environ.get("PORTABLE") == "1"
WINDOWS = PARLOW.endswith(".exe")
# Standard output is a text stream: its line end is the platform's own.
NL = b"\r\n" if WINDOWS else b"\n"

BLOCK = 16384
PAIR = 2 * BLOCK
FILL = 8

PARLOW_USAGE = b"parlow in.dcs outleft.dcs outright.dcs"
KESTRY_USAGE = b"kestry left.dcs right.dcs output.dcs"
PARLOW_DONE = b"Done." + NL + b"(block size = 16384)"
KESTRY_DONE = b"Done."


def posix_only(test):
    return unittest.skipIf(WINDOWS, "Windows programs have no /dev devices, /proc, /sys, "
                           "FIFOs, /dev/stdin pipes or POSIX links")(test)


def rlimit_ok(test):
    if WINDOWS:
        return unittest.skip("resource limits (setrlimit) are POSIX only")(test)
    return unittest.skipIf(SANITIZED, "the sanitizers reserve terabytes of address space, "
                           "so no address-space limit can be set")(test)


def faults(test):
    return unittest.skipUnless(FAULT_LIB and not WINDOWS,
                               "the fault library preloads into ELF programs only")(test)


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


class Result:
    def __init__(self, out, rc):
        self.out, self.rc = out, rc

    def __repr__(self):
        return f"Result(rc={self.rc}, out={self.out!r})"


def run(prog, *args, cwd=None, limit_as=None, limit_fsize=None, fault=None,
        input=None, stdout=subprocess.PIPE, fault_log=None, closed=(),
        sigxfsz_default=False, memory=None, tmpdir=None):
    """Runs prog with args in cwd; returns its stdout bytes and exit status.
    closed: descriptors to start it without. Under limit_fsize SIGXFSZ is
    ignored, as a shell can, unless sigxfsz_default asks for the default
    action, which kills a program that does not see to it. memory: the
    memory budget, given by DCS_MEMORY. tmpdir: TMPDIR, where a stream
    too long to hold goes."""
    def prepare():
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
    if fault is not None:
        e["LD_PRELOAD"] = FAULT_LIB
        e["FAULT"] = fault
        if fault_log is not None:
            e["FAULT_LOG"] = fault_log
    feed = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
    # A preexec hook forces a full fork: only where a limit needs it.
    limited = not WINDOWS and (limit_as is not None or limit_fsize is not None or closed)
    p = subprocess.run(LAUNCHER + [prog, *args], cwd=cwd, stdout=stdout,
                       env=e, timeout=600, preexec_fn=prepare if limited else None,
                       **feed)
    return Result(p.stdout, p.returncode)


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

    def listing(self):
        return sorted(os.listdir(self.dir))


def main():
    unittest.main(verbosity=2)
