"""Runs in a memory control group of the test's own making, a fresh one for
each run, with only the program in it: its streams are fed from outside.

A stream past the room the group leaves must spill to TMPDIR before the
group's limit is reached, so that the kernel kills no run, alone or among
others in one group; a spill that the group itself pays for (a tmpfs
TMPDIR) must end with the allocation message; and an input that must be
held in private memory is refused, not held into the group's limit.

Every file a run writes, a spill's included, is on a disk here: on a tmpfs
its pages would count against the group.
"""
import os
import random
import subprocess
import tempfile
import time
import unittest

from harness import (KESTRY, KESTRY_DONE, NL, PARLOW, PARLOW_DONE, PORTABLE, SANITIZED, WINDOWS,
                     Case, half, join_model, main, needs, rand_bytes, slow, split_model)

MIB = 1 << 20
OLD = b"an older file"
M_ALLOC = b"Error allocating memory." + NL
M_LEFT = b"Error alocating buffer for left channel file." + NL
M_RIGHT = b"Error alocating buffer for right channel file." + NL

TESTS = os.path.dirname(os.path.abspath(__file__))


def mounts():
    """(mount point, root in its file system, type, options) of each mount."""
    def unescape(s):
        return s.replace("\\040", " ").replace("\\011", "\t").replace("\\012", "\n") \
                .replace("\\134", "\\")
    with open("/proc/self/mountinfo") as f:
        for line in f:
            ours, theirs = line.split(" - ", 1)
            fields, more = ours.split(), theirs.split() + [""] * 3
            yield unescape(fields[4]), unescape(fields[3]), more[0], more[2]


def in_memory(path):
    """True where path is on a tmpfs or ramfs, whose pages count as memory."""
    path = os.path.realpath(path)
    best, kind = "", ""
    for point, _root, fstype, _opts in mounts():
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= len(best):
            best, kind = point, fstype
    return kind in ("tmpfs", "ramfs")


def disk_folder():
    """A folder on a disk for this test's files, or None."""
    for base in (tempfile.gettempdir(), os.path.dirname(os.path.abspath(PARLOW)), TESTS):
        if os.path.isdir(base) and os.access(base, os.W_OK) and not in_memory(base):
            return base
    return None


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


class Groups:
    """Makes memory-limited groups below this process's own: on cgroup v1
    in the memory controller's hierarchy; on v2 in the unified one, once
    this process has moved to a leaf of its own, since a group that holds
    processes cannot hand the memory controller to its children."""

    def __init__(self):
        self.count = 0
        self.home = None      # where processes go back to: this process's group
        self.leaf = None      # v2: the leaf this process moved to
        self.enabled = False  # v2: +memory written to the parent's subtree_control
        with open("/proc/self/cgroup") as f:
            lines = [line.split(":", 2) for line in f.read().splitlines()]
        found = list(mounts())
        for _n, ctl, path in lines:
            if "memory" in ctl.split(","):
                for point, root, fstype, opts in found:
                    if fstype == "cgroup" and "memory" in opts.split(","):
                        self.v2, self.knob = False, "memory.limit_in_bytes"
                        self.home = self.parent = self.join(point, root, path)
                        return
        for n, ctl, path in lines:
            if n == "0" and ctl == "":
                for point, root, fstype, _opts in found:
                    if fstype == "cgroup2":
                        self.v2, self.knob = True, "memory.max"
                        self.unified(self.join(point, root, path))
                        return
        raise unittest.SkipTest("no memory controller is mounted here, of cgroup v1 or v2")

    @staticmethod
    def join(point, root, path):
        if root != "/" and path.startswith(root):
            path = path[len(root):]
        return os.path.join(point, path.lstrip("/"))

    def unified(self, own):
        if "memory" not in read(os.path.join(own, "cgroup.controllers")).split():
            raise unittest.SkipTest("the memory controller is not given to this process's "
                                    "cgroup v2 group")
        self.home = self.parent = own
        # Only the root group may hold processes and hand on controllers.
        if os.path.exists(os.path.join(own, "cgroup.type")):
            self.leaf = os.path.join(own, f"dcs-cg-{os.getpid()}-self")
            os.mkdir(self.leaf)
        try:
            if self.leaf is not None:
                write(os.path.join(self.leaf, "cgroup.procs"), str(os.getpid()))
                self.home = self.leaf
            if "memory" not in read(os.path.join(own, "cgroup.subtree_control")).split():
                write(os.path.join(own, "cgroup.subtree_control"), "+memory")
                self.enabled = True
        except OSError as e:
            self.close()
            raise unittest.SkipTest(f"this process's cgroup v2 group cannot hand the memory "
                                    f"controller to groups of its own ({e.strerror}; other "
                                    f"processes may share it)") from e

    def make(self, limit):
        """A fresh group with a memory limit of limit bytes, and no swap:
        what the group cannot take kills."""
        self.count += 1
        group = os.path.join(self.parent, f"dcs-cg-{os.getpid()}-{self.count}")
        os.mkdir(group)
        try:
            write(os.path.join(group, self.knob), str(limit))
            swap = ("memory.swap.max", "0") if self.v2 else \
                ("memory.memsw.limit_in_bytes", str(limit))
            if os.path.exists(os.path.join(group, swap[0])):
                write(os.path.join(group, swap[0]), swap[1])
        except OSError:
            self.remove(group)
            raise
        return group

    def remove(self, group):
        """Removes the group, moving out any process of this test's still
        in it: one that has just ended may be counted a little longer."""
        for _ in range(100):
            try:
                os.rmdir(group)
                return
            except FileNotFoundError:
                return
            except OSError:
                try:
                    pids = read(os.path.join(group, "cgroup.procs")).split()
                except OSError:
                    pids = []
                for pid in pids:
                    try:
                        write(os.path.join(self.home, "cgroup.procs"), pid)
                    except OSError:
                        pass
                time.sleep(0.05)
        os.rmdir(group)

    def close(self):
        """v2: hands the memory controller back and this process to its group."""
        if self.enabled:
            write(os.path.join(self.parent, "cgroup.subtree_control"), "-memory")
            self.enabled = False
        if self.leaf is not None:
            if self.home == self.leaf:
                write(os.path.join(self.parent, "cgroup.procs"), str(os.getpid()))
                self.home = self.parent
            os.rmdir(self.leaf)
            self.leaf = None


class Run:
    """A program started in a group, its standard input a pipe that cat
    feeds from a file outside the group once go() is called, or none."""

    def __init__(self, group, args, cwd, tmpdir, feed=None):
        env = dict(os.environ, TMPDIR=tmpdir)
        env.pop("DCS_MEMORY", None)
        self.feed, self.feeder, self.pipe = feed, None, None
        stdin = subprocess.DEVNULL
        if feed is not None:
            stdin, self.pipe = os.pipe()
        procs = os.path.join(group, "cgroup.procs")
        try:
            self.p = subprocess.Popen(args, cwd=cwd, env=env, stdin=stdin,
                                      stdout=subprocess.PIPE,
                                      preexec_fn=lambda: write(procs, str(os.getpid())))
        except BaseException:
            if self.pipe is not None:
                os.close(self.pipe)
            raise
        finally:
            if feed is not None:
                os.close(stdin)

    def go(self):
        if self.pipe is not None:
            try:
                self.feeder = subprocess.Popen(["cat", self.feed], stdout=self.pipe,
                                               stderr=subprocess.DEVNULL)
            finally:
                os.close(self.pipe)
                self.pipe = None
        return self

    def finish(self):
        """The program's stdout and status: -9 where the kernel killed it."""
        self.go()
        try:
            out, _ = self.p.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, _ = self.p.communicate()
        finally:
            if self.feeder is not None:
                self.feeder.wait()
        return out, self.p.returncode


@slow
@unittest.skipIf(WINDOWS, "control groups are Linux's")
@unittest.skipIf(PORTABLE, "standard C++ cannot ask for a control group's memory limit")
@needs("linux-engine")
@unittest.skipIf(SANITIZED, "the sanitizers' own memory, counted in the group, is not the "
                 "program's to budget")
@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "making control groups needs root")
class ControlGroup(Case):
    @classmethod
    def setUpClass(cls):
        cls.base = disk_folder()
        if cls.base is None:
            raise unittest.SkipTest("no folder on a disk here for the runs' files")
        cls.groups = Groups()
        cls.addClassCleanup(cls.groups.close)
        cls._data = tempfile.TemporaryDirectory(prefix="dcs-cg-data-", dir=cls.base)
        cls.addClassCleanup(cls._data.cleanup)
        # Random bytes repeated at a period that is no multiple of a block,
        # so that no two blocks match: 300 MiB and an odd tail.
        rng = random.Random(151)
        piece = rand_bytes(rng, 4 * MIB + 12345)
        cls.stream = piece * 75
        cls.left, cls.right = split_model(cls.stream, half(len(cls.stream)))
        cls.joined = join_model(cls.left, cls.right)
        cls.short = piece * 16  # 64 MiB and more
        cls.sleft, cls.sright = split_model(cls.short, half(len(cls.short)))
        for name, data in (("s.dcs", cls.stream), ("cl.dcs", cls.left), ("cr.dcs", cls.right),
                           ("short.dcs", cls.short)):
            with open(cls.data(name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        for name in ("stream", "left", "right", "joined", "short", "sleft", "sright"):
            setattr(cls, name, None)
        super().tearDownClass()

    @classmethod
    def data(cls, name):
        return os.path.join(cls._data.name, name)

    def setUp(self):
        super().setUp()
        # The runs' files on a disk, and a TMPDIR there of their own.
        work = tempfile.TemporaryDirectory(prefix="dcs-cg-", dir=self.base)
        self.addCleanup(work.cleanup)
        self.dir = os.path.join(work.name, "run")
        self.tmpdir = os.path.join(work.name, "tmp")
        os.mkdir(self.dir)
        os.mkdir(self.tmpdir)

    def group(self, limit):
        group = self.groups.make(limit)
        self.addCleanup(self.groups.remove, group)
        return group

    def start(self, group, args, feed=None, tmpdir=None):
        return Run(group, args, self.dir, tmpdir or self.tmpdir, feed)

    def assertSpillGone(self, tmpdir=None):
        self.assertEqual(os.listdir(tmpdir or self.tmpdir), [], "a temporary file was left")

    def test_a_stream_past_the_room(self):
        # 300 MiB through a pipe where the group has 96 MiB: a buffer that
        # grows into the limit is killed before it can spill.
        rows = [
            ("parlow", [PARLOW, "/dev/stdin", "l.dcs", "r.dcs"], "s.dcs", PARLOW_DONE,
             {"l.dcs": self.left, "r.dcs": self.right}),
            ("kestry, the left a pipe", [KESTRY, "/dev/stdin", self.data("cr.dcs"), "o.dcs"],
             "cl.dcs", KESTRY_DONE, {"o.dcs": self.joined}),
            ("kestry, the right a pipe", [KESTRY, self.data("cl.dcs"), "/dev/stdin", "o.dcs"],
             "cr.dcs", KESTRY_DONE, {"o.dcs": self.joined}),
        ]
        for name, args, feed, out, want in rows:
            for n in range(6):
                with self.subTest(name, run=n):
                    self.remove(*want)
                    res = self.start(self.group(96 * MIB), args, self.data(feed)).finish()
                    self.assertEqual(res, (out, 0))
                    self.assertFiles(want)
                    self.assertSpillGone()
                    self.remove(*want)

    def test_streams_sharing_a_group(self):
        # Each run that reads the group's room once, at its start, takes it
        # all: thirteen at once overrun it. Each must hold, spill or refuse.
        # All start before any is fed, so that all grow at once.
        group = self.group(256 * MIB)
        runs = []
        for k in range(13):
            self.put(f"l{k}.dcs", OLD)
            self.put(f"r{k}.dcs", OLD)
        for k in range(13):
            runs.append(self.start(group, [PARLOW, "/dev/stdin", f"l{k}.dcs", f"r{k}.dcs"],
                                   self.data("short.dcs")))
        for r in runs:
            r.go()
        results = [r.finish() for r in runs]
        for k, (out, rc) in enumerate(results):
            with self.subTest(run=k):
                if rc == 1:
                    self.assertEqual(out, M_ALLOC)
                    self.assertFiles({f"l{k}.dcs": OLD, f"r{k}.dcs": OLD})
                else:
                    self.assertEqual((out, rc), (PARLOW_DONE, 0),
                                     f"statuses: {[rc for _, rc in results]}")
                    self.assertFiles({f"l{k}.dcs": self.sleft, f"r{k}.dcs": self.sright})
        self.assertSpillGone()

    def test_a_page_cache_the_kernel_can_drop(self):
        # A file written once from inside the group leaves 160 MiB of its
        # page cache there, which the kernel drops before it kills: room,
        # not use. The stream, 64 MiB, fits beside the headroom once that is
        # dropped, and must be held: TMPDIR names nothing, so a run that
        # took the cache for use has nowhere to move it to.
        group = self.group(256 * MIB)
        earlier = os.path.join(self.dir, "earlier")
        res = self.start(group, ["sh", "-c", f"head -c {160 * MIB} /dev/zero >{earlier}"]).finish()
        self.assertEqual(res, (b"", 0))
        self.put("l.dcs", OLD)
        self.put("r.dcs", OLD)
        res = self.start(group, [PARLOW, "/dev/stdin", "l.dcs", "r.dcs"], self.data("short.dcs"),
                         os.path.join(self.tmpdir, "none")).finish()
        self.assertEqual(res, (PARLOW_DONE, 0))
        self.assertFiles({"l.dcs": self.sleft, "r.dcs": self.sright})
        self.assertSpillGone()

    def test_a_spill_the_group_pays_for(self):
        # A tmpfs file's pages count against the group of its writer, and
        # no reclaim frees them: its room ends before the stream does.
        mnt = os.path.join(os.path.dirname(self.dir), "shm")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", mnt],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(subprocess.run, ["umount", mnt])
        rows = [
            ("parlow", [PARLOW, "/dev/stdin", "l.dcs", "r.dcs"], "s.dcs", M_ALLOC),
            ("kestry, the left a pipe", [KESTRY, "/dev/stdin", self.data("cr.dcs"), "o.dcs"],
             "cl.dcs", M_LEFT),
            ("kestry, the right a pipe", [KESTRY, self.data("cl.dcs"), "/dev/stdin", "o.dcs"],
             "cr.dcs", M_RIGHT),
        ]
        for name, args, feed, out in rows:
            with self.subTest(name):
                self.put("l.dcs", OLD)
                self.put("r.dcs", OLD)
                self.put("o.dcs", OLD)
                res = self.start(self.group(96 * MIB), args, self.data(feed), mnt).finish()
                self.assertEqual(res, (out, 1))
                self.assertFiles({"l.dcs": OLD, "r.dcs": OLD, "o.dcs": OLD})
                self.assertSpillGone(mnt)

    def test_outputs_on_a_tmpfs_beside_the_stream(self):
        # A stream held in private memory, its outputs on a tmpfs, whose
        # pages count against the same fresh 256 MiB group: the outputs
        # alone fit, and the stream with them where its memory goes as they
        # are written. Held whole to the end, the two pass the limit and
        # the kernel kills the run. kestry holds its left, a pipe, so.
        mnt = self.path("shm")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", mnt],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(subprocess.run, ["umount", mnt])
        rows = []
        for mib, tail in ((133, 12345), (173, 5)):
            stream = self.stream[:mib * MIB + tail]
            left, right = split_model(stream, half(len(stream)))
            for name, data in ((f"s{mib}.dcs", stream), (f"l{mib}.dcs", left),
                               (f"r{mib}.dcs", right)):
                with open(self.data(name), "wb") as f:
                    f.write(data)
            rows += [
                (f"parlow, {mib} MiB", [PARLOW, "/dev/stdin", "shm/l.dcs", "shm/r.dcs"],
                 f"s{mib}.dcs", PARLOW_DONE, {"shm/l.dcs": left, "shm/r.dcs": right}),
                (f"kestry, the left of {mib} MiB a pipe",
                 [KESTRY, "/dev/stdin", self.data(f"r{mib}.dcs"), "shm/o.dcs"], f"l{mib}.dcs",
                 KESTRY_DONE, {"shm/o.dcs": join_model(left, right)})]
        for name, args, feed, out, want in rows:
            for n in range(3):
                with self.subTest(name, run=n):
                    try:
                        res = self.start(self.group(256 * MIB), args, self.data(feed)).finish()
                        self.assertEqual(res, (out, 0))
                        self.assertFiles(want)
                        self.assertSpillGone()
                    finally:
                        self.remove(*want)

    def test_an_input_an_output_names(self):
        # Such an input is held in private memory, as the output empties
        # its file, and kestry's other input with it: within a 96 MiB group,
        # 256 MiB of them would be killed. Refused, they are untouched;
        # split or joined, the input is replaced.
        big = self.stream[:256 * MIB]
        bl, br = split_model(big, half(len(big)))
        cl, cr = self.left[:128 * MIB], self.right[:128 * MIB]
        rows = [
            ("parlow, the right output names the input", [PARLOW, "in.dcs", "l.dcs", "in.dcs"],
             {"in.dcs": big, "l.dcs": OLD}, M_ALLOC, PARLOW_DONE, {"l.dcs": bl, "in.dcs": br}),
            ("kestry, the output names the right input", [KESTRY, "cl.dcs", "cr.dcs", "cr.dcs"],
             {"cl.dcs": cl, "cr.dcs": cr}, M_LEFT, KESTRY_DONE,
             {"cl.dcs": cl, "cr.dcs": join_model(cl, cr)}),
        ]
        for name, args, before, refused, done, after in rows:
            with self.subTest(name):
                for f, data in before.items():
                    self.put(f, data)
                out, rc = self.start(self.group(96 * MIB), args).finish()
                if rc == 0:
                    self.assertEqual(out, done)
                    self.assertFiles(after)
                else:
                    self.assertEqual((out, rc), (refused, 1))
                    self.assertFiles(before)
                self.assertSpillGone()
                self.remove(*before)


if __name__ == "__main__":
    main()
