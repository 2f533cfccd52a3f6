"""One version of the input. A run whose input file changes between its
measure and the end of its read step, or while its outputs are still read
from it, ends with that input's read message, never with "Done." over
outputs of another version or of two; a change found before the outputs
are opened leaves them untouched. A run is stopped at a chosen call by the
fault library (its plan kind "stop"), the input changed, and the run
continued; other runs read while a writer rewrites the input over and
over. And an output that is the program's own standard output under
another name is refused before anything is written."""
import os
import pty
import random
import signal
import subprocess
import threading
import time
import unittest

import test_change  # its FUSE mirror
import test_room  # its loop images
from harness import (BLOCK, ENGINE, KESTRY, KESTRY_DONE, M_CREATE_LEFT, M_CREATE_OUT,
                     M_CREATE_RIGHT, M_READ, M_READ_LEFT, M_READ_RIGHT, OLD, PAIR, PARLOW,
                     PARLOW_DONE, PORTABLE, WINDOWS, Case, join_model, half, main, needs,
                     rand_bytes, run, split_model, FAULT_LIB)

rng = random.Random(37)
DATA = rand_bytes(rng, 64 * PAIR + 512)
NEW = rand_bytes(rng, len(DATA))  # another version, of the same length
SPLIT = split_model(DATA, half(len(DATA)))
# A writer rewriting over and over alternates the first version and a
# longer one; between them the first lies over the longer one, not yet cut
# back.
LONGER = rand_bytes(rng, len(DATA) + PAIR)
STATES = (DATA, LONGER, DATA + LONGER[len(DATA):])
PAGE = 4096


def of_the_versions(left, right):
    """True where each block of left and right is the block at its own
    offset of one version or the other, or of each by pages (a write in
    progress), and zeros only where the split pads."""
    for k in range(len(left) // BLOCK + 1):
        for c, out in enumerate((left, right)):
            got = out[k * BLOCK:(k + 1) * BLOCK]
            at = k * PAIR + c * BLOCK
            if not got or got.strip(b"\0") == b"":
                continue  # past the pairs: padding
            for p in range(0, len(got), PAGE):
                if not any(v[at + p:at + p + PAGE] == got[p:p + PAGE] for v in STATES):
                    return False
    return True
CL, CR = rand_bytes(rng, 64 * BLOCK + 100), rand_bytes(rng, 64 * BLOCK + 300)
NEW_CL, NEW_CR = rand_bytes(rng, len(CL)), rand_bytes(rng, len(CR))
JOINED = join_model(CL, CR)
INPUTS = ("in.dcs", "cl.dcs", "cr.dcs")
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
WAIT = 60


def state(pid):
    """The state letter of process pid, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class Stopped:
    """prog run with args and the fault plan plan in cwd; act() is done
    while it is stopped the first time, and it goes on; later stops go on
    at once. Its result once it ends."""

    def __init__(self, prog, args, cwd, plan, act, memory=None):
        env = dict(os.environ, LD_PRELOAD=FAULT_LIB, FAULT_PLAN=plan)
        env.pop("DCS_MEMORY", None)
        if memory is not None:
            env["DCS_MEMORY"] = str(memory)
        p = subprocess.Popen([prog, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL)
        self.acted = False
        reader = threading.Thread(target=lambda: setattr(self, "out", p.stdout.read()))
        reader.start()
        deadline = time.monotonic() + WAIT
        while p.poll() is None and time.monotonic() < deadline:
            if state(p.pid) == "T":
                if not self.acted:
                    act()
                    self.acted = True
                os.kill(p.pid, signal.SIGCONT)
            time.sleep(0.002)
        if p.poll() is None:
            p.kill()
        p.wait()
        reader.join()
        p.stdout.close()
        self.rc = p.returncode


# What another process does to the input at path while the run is stopped,
# with the bytes new; before: what it did before the run (a link made, a
# file opened for writing), handed to the act.
def rewrite(path, new):
    with open(path, "r+b") as f:
        f.write(new)


def time_back(path, st):
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def rewritten_linked(path, new, _):
    st = os.stat(path)
    rewrite(path, new)
    time_back(path, st)
    os.link(path, path + ".2")


def through_link(path, new, _):
    st = os.stat(path)
    rewrite(path + ".2", new)
    time_back(path, st)
    os.remove(path + ".2")


def by_open_writer(_path, new, f):
    f.seek(0)
    f.write(new)
    f.flush()


def cut_and_grown(path, new, _):
    os.truncate(path, 0)
    os.truncate(path, len(new))


def renamed_over(path, new, _):
    with open(path + ".new", "wb") as f:
        f.write(new)
    os.rename(path + ".new", path)


def linked(path, _new, _):
    os.link(path, path + ".2")


def removed(path, _new, _):
    os.remove(path)


def mode_changed(path, _new, _):
    os.chmod(path, 0o600)


def idle(_path, _new, _):
    pass


def link_before(path):
    os.link(path, path + ".2")


def open_before(path):
    return open(path, "r+b")


# name, what is done before the run, the act, whether the run ends with
# its read message, whether the portable build (no change time, no
# descriptor: asked by name) can tell
ACTS = [
    ("rewritten at the same size, its time set back, a link added", None, rewritten_linked,
     True, False),
    ("rewritten through a link made before, its time set back, the link removed",
     link_before, through_link, True, False),
    ("rewritten by a writer that had it open before the run", open_before, by_open_writer,
     True, True),
    ("cut to nothing and grown back", None, cut_and_grown, True, True),
    ("a new file renamed over it", None, renamed_over, True, True),
    ("removed", None, removed, True, True),
    ("a link added", None, linked, True, True),
    ("its mode changed", None, mode_changed, True, False),
    ("a writer had it open before the run, and wrote nothing", open_before, idle, False, True),
]


@unittest.skipIf(WINDOWS, "the fault library preloads into ELF programs only")
@needs("faults")
class StoppedRun(test_room.Disks, test_change.Mounts):
    """A run stopped at its measure, or part way through its read step, an
    act on the input, and the run continued, on the suite's own disk, a
    tmpfs, ext4 (a loop image, where the suite's disk is another) and a
    FUSE mirror, whose source is what is acted on."""

    def place(self, where):
        """The folder the inputs are read from, and the one acted on."""
        if where == "here":
            return self.dir, self.dir
        if not ROOT:
            self.skipTest("mounting needs root")
        if where == "tmpfs":
            mnt = self.tmpfs("t", 64 << 20)
            return mnt, mnt
        if where == "ext4":
            if test_change.fs_type(self.dir) == "ef53":
                self.skipTest("the suite's own disk is ext4")
            mnt = self.image("d", "ext4", 64 << 20)
            return mnt, mnt
        os.makedirs(self.path("real"))
        self.bindfs("real", "mirror")
        return self.path("mirror"), self.path("real")

    def runs(self, where):
        """Each act at each place a run stops, parlow and kestry (its left and
        its right); a subtest each. A run stops at its measure (the input's
        first seek), or part way through its read step where it has one:
        256 KiB into a read into a buffer or a copy to the temporary file,
        or before a mapping is read in (in 8 MiB steps: these inputs are
        read in whole by the first). Past the budget, a file kept as read
        has none: it is read as the outputs are written."""
        folder, acted = self.place(where)
        for memory, (name, before, act, fails, portable_tells) in (
                (m, a) for m in (None, 0) for a in ACTS):
            copied = memory == 0 and (where == "bindfs" or before is open_before or
                                      ENGINE == "posix")
            stops = [("at its measure", "seek:{n}:stop")]
            if memory is None or copied:
                stops.append(("part way through its read",
                              "read:{n}@256K:short,read:{n}@256K:stop,populate:{n}:stop"))
            for stop, plan in stops:
                for prog, args, path, new, out, want in (
                        ("parlow", ("in.dcs", "l.dcs", "r.dcs"), "in.dcs", NEW, M_READ,
                         {"l.dcs": SPLIT[0], "r.dcs": SPLIT[1]}),
                        ("kestry", ("cl.dcs", "cr.dcs", "o.dcs"), "cl.dcs", NEW_CL,
                         M_READ_LEFT, {"o.dcs": JOINED}),
                        ("kestry", ("cl.dcs", "cr.dcs", "o.dcs"), "cr.dcs", NEW_CR,
                         M_READ_RIGHT, {"o.dcs": JOINED})):
                    with self.subTest(f"{where}, {prog} {path}, "
                                      f"{'past the budget' if memory == 0 else 'held'}: "
                                      f"stopped {stop}, {name}"):
                        if PORTABLE and not portable_tells:
                            self.skipTest("the plain standard C++ build has no change time")
                        if PORTABLE and stop == "at its measure":
                            self.skipTest("the plain standard C++ build measures a file by "
                                          "its size, with no seek")
                        if PORTABLE and memory == 0:
                            self.skipTest("the plain standard C++ build reads a file past "
                                          "the budget as the outputs are written")
                        self.one(folder, acted, prog, args, path, new, out, want,
                                 plan.format(n=path), before, act, fails, memory)

    def one(self, folder, acted, prog, args, path, new, out, want, plan, before, act, fails,
            memory):
        for name, d in (("in.dcs", DATA), ("cl.dcs", CL), ("cr.dcs", CR)):
            for f in (os.path.join(folder, name), os.path.join(acted, name + ".2")):
                if os.path.exists(f):
                    os.remove(f)
            with open(os.path.join(acted, name), "wb") as f:
                f.write(d)
        self.remove(*want)
        target = os.path.join(acted, path)
        held = before(target) if before else None
        try:
            res = Stopped(PARLOW if prog == "parlow" else KESTRY,
                          [os.path.join(folder, a) if a in INPUTS else a for a in args],
                          self.dir, plan, lambda: act(target, new, held), memory)
        finally:
            if held is not None:
                held.close()
        self.assertTrue(res.acted, "the run never stopped")
        if not fails:
            self.assertEqual((res.out, res.rc),
                             (PARLOW_DONE if prog == "parlow" else KESTRY_DONE, 0))
            self.assertFiles(want)
            return
        self.assertEqual((res.out, res.rc), (out, 1))
        self.assertFiles({name: None for name in want})

    def test_here(self):
        self.runs("here")

    def test_tmpfs(self):
        self.runs("tmpfs")

    def test_ext4(self):
        self.runs("ext4")

    @unittest.skipIf(PORTABLE, "the plain standard C++ build reads an input past the budget "
                     "from its file as the outputs are written: a change on FUSE shows "
                     "only in what the mirror tells")
    def test_fuse(self):
        self.runs("bindfs")


@unittest.skipIf(WINDOWS, "the writer is a POSIX process")
class RewrittenOverAndOver(test_change.Mounts):
    """A writer that rewrites the input again and again while runs read it:
    most runs end with the read message. A write already under way when a
    run measured the input, whose times were set as it began, cannot show:
    such a run may end with "Done." over bytes of both versions, each block
    at its own offset (the stopped rows show that every write begun after
    the measure shows). Also through a FUSE mirror, rewritten through its
    source, whose attributes the kernel caches: a rewrite during a read
    shows only when asked afresh."""

    def rewritten_while_read(self, folder, source):
        for open_once in (True, False):
            with self.subTest(("a writer with the file open all along" if open_once else
                               "a writer that opens it for each rewrite") +
                              (", through a FUSE mirror" if folder != source else "")):
                with open(os.path.join(source, "in.dcs"), "wb") as f:
                    f.write(DATA)
                stop = threading.Event()
                path = os.path.join(source, "in.dcs")

                def write():
                    f = open(path, "r+b", buffering=0) if open_once else None
                    i = 0
                    try:
                        while not stop.is_set():
                            g = f or open(path, "r+b", buffering=0)
                            # One write a version, the longer one
                            # growing the file, the shorter one cut back
                            # to its length after.
                            os.pwrite(g.fileno(), (DATA, LONGER)[i % 2], 0)
                            if i % 2 == 0:
                                os.ftruncate(g.fileno(), len(DATA))
                            if f is None:
                                g.close()
                            i += 1
                    finally:
                        if f is not None:
                            f.close()

                writer = threading.Thread(target=write)
                writer.start()
                seen = set()
                try:
                    for _ in range(12):
                        self.remove("l.dcs", "r.dcs")
                        res = self.parlow(os.path.join(folder, "in.dcs"), "l.dcs", "r.dcs")
                        if res.rc == 1:
                            self.assertEqual(res.out, M_READ)
                            seen.add("read")
                            continue
                        self.assertEqual((res.out, res.rc), (PARLOW_DONE, 0))
                        self.assertTrue(of_the_versions(self.get("l.dcs"), self.get("r.dcs")),
                                        "blocks of neither version, or at another offset")
                        seen.add("done")
                finally:
                    stop.set()
                    writer.join()
                self.assertIn("read", seen)

    def test_rewritten_while_read(self):
        self.rewritten_while_read(self.dir, self.dir)

    @unittest.skipUnless(ROOT, "mounting needs root")
    @unittest.skipIf(PORTABLE or ENGINE == "posix", "this build asks a file's times as stat "
                     "does, which takes what the kernel cached of a FUSE file's")
    def test_rewritten_through_a_mirror(self):
        # Read only, as recordings are often mounted, so that a read does
        # not make the kernel ask the times again (for the access time);
        # and read by the mirror from its source each time, not from the
        # kernel's cache of its pages, as FUSE file systems over a network
        # do: a rewrite shows in the bytes read at once, and in the times
        # only where they are asked afresh.
        os.makedirs(self.path("real"))
        self.bindfs("real", "mirror", "-r", "-o", "direct_io")
        self.rewritten_while_read(self.path("mirror"), self.path("real"))


@unittest.skipIf(WINDOWS, "/dev/stdout and pseudo-terminals are POSIX")
class OwnStdout(Case):
    """An output that is the program's own standard output, under any name:
    refused with that output's create message before anything is written,
    the other output untouched. /dev/null stays an output like any other."""

    def test_named_stdout(self):
        self.put("in.dcs", DATA)
        self.put("cl.dcs", CL)
        self.put("cr.dcs", CR)
        pipe_rows = [
            ("parlow, the left /dev/stdout", "parlow", ("in.dcs", "/dev/stdout", "r.dcs"),
             M_CREATE_LEFT),
            ("parlow, the right /dev/stdout", "parlow", ("in.dcs", "l.dcs", "/dev/stdout"),
             M_CREATE_RIGHT),
            ("parlow, the right /dev/fd/1", "parlow", ("in.dcs", "l.dcs", "/dev/fd/1"),
             M_CREATE_RIGHT),
            ("kestry, the output /dev/stdout", "kestry", ("cl.dcs", "cr.dcs", "/dev/stdout"),
             M_CREATE_OUT),
        ]
        for name, prog, args, out in pipe_rows:
            with self.subTest(name + ", standard output a pipe"):
                if PORTABLE:
                    self.skipTest("standard C++ compares no pipes")
                self.remove("l.dcs", "r.dcs")
                res = self.parlow(*args) if prog == "parlow" else self.kestry(*args)
                self.assertEqual((res.out, res.rc), (out, 1))
                self.assertFiles({"l.dcs": None, "r.dcs": None})
        # Standard output redirected to the very file named as an output.
        file_rows = [
            ("parlow, the left the file stdout goes to", '"$0" in.dcs o.dcs r.dcs > o.dcs',
             M_CREATE_LEFT, {"r.dcs": None}),
            ("parlow, the right the file stdout goes to", '"$0" in.dcs l.dcs o.dcs > o.dcs',
             M_CREATE_RIGHT, {"l.dcs": None}),
            ("kestry, the output the file stdout goes to", '"$1" cl.dcs cr.dcs o.dcs > o.dcs',
             M_CREATE_OUT, {}),
        ]
        for name, cmd, out, want in file_rows:
            with self.subTest(name):
                self.remove("l.dcs", "r.dcs", "o.dcs")
                _, rc = self.shell(cmd)
                self.assertEqual(rc, 1)
                self.assertFiles({"o.dcs": out, **want})
        for name, prog, args, out in pipe_rows:
            with self.subTest(name + ", standard output a terminal"):
                if PORTABLE:
                    self.skipTest("standard C++ tells no terminal")
                self.remove("l.dcs", "r.dcs")
                self.assertEqual(self.on_terminal(prog, args),
                                 (out.replace(b"\n", b"\r\n"), 1))
                self.assertFiles({"l.dcs": None, "r.dcs": None})

    def on_terminal(self, prog, args):
        """prog run with its standard output a pseudo-terminal: what the
        terminal got, and the status."""
        master, slave = pty.openpty()
        try:
            p = subprocess.Popen([PARLOW if prog == "parlow" else KESTRY, *args], cwd=self.dir,
                                 stdout=slave, stdin=subprocess.DEVNULL)
            os.close(slave)
            got = b""
            while True:
                try:
                    chunk = os.read(master, 1 << 16)
                except OSError:  # the terminal is closed once the program ends
                    break
                if not chunk:
                    break
                got += chunk
            return got, p.wait(WAIT)
        finally:
            os.close(master)

    def test_devices_stay_outputs(self):
        self.put("in.dcs", DATA)
        self.put("cl.dcs", CL)
        self.put("cr.dcs", CR)
        for name, cmd, out in [
                ("parlow, both to /dev/null", '"$0" in.dcs /dev/null /dev/null', PARLOW_DONE),
                ("parlow, stdout /dev/null too", '"$0" in.dcs /dev/null r.dcs > /dev/null; '
                 'echo -n $?', b"0"),
                ("kestry, to /dev/null", '"$1" cl.dcs cr.dcs /dev/null', KESTRY_DONE),
                ("parlow, stdout a pipe, the outputs other files", '"$0" in.dcs l.dcs r.dcs | cat',
                 PARLOW_DONE)]:
            with self.subTest(name):
                self.remove("l.dcs", "r.dcs")
                self.assertEqual(self.shell(cmd), (out, 0))


if __name__ == "__main__":
    main()
