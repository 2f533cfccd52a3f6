"""What parlow leaves on a disk when its input is past the memory budget:
no output takes more disk (or, on a tmpfs, memory) than its length shows,
after a kill too; the end states of the table of messages on disks that
have room for so much, of several file systems; a disk that another
process fills during the run; and outputs on a tmpfs inside a memory
control group. Every mount, loop device and group is undone."""
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

import test_cgroup  # its control groups, made and undone alike
from harness import (BLOCK, LINUX, M_CREATE_LEFT, M_WRITE_LEFT, M_WRITE_RIGHT, MIB, PARLOW,
                     PARLOW_DONE, PORTABLE, SANITIZED, SHARE, Mounted, main, rand_bytes, slow,
                     split_model)

ROOT = LINUX and hasattr(os, "geteuid") and os.geteuid() == 0
PAST = {"DCS_MEMORY": "0"}
# What a file system may hold past a file's length of its own: its blocks
# rounded up, an extent it keeps a little longer.
SLACK = 4 * MIB
# The room past both channels below which parlow writes them in two passes.
LEAST_MARGIN = 64 * MIB


def allocated(path):
    st = os.stat(path)
    return st.st_blocks * 512, st.st_size


def free(mnt):
    """The room the disk at mnt shows, once what it was told has reached it
    (btrfs counts blocks given back at its next commit)."""
    subprocess.run(["sync", "-f", mnt], check=True)
    st = os.statvfs(mnt)
    return st.f_bavail * st.f_frsize


def stream(rng, channel):
    """An input whose channels are channel bytes each, and those channels:
    random pieces repeated, cheap to make and never two blocks alike."""
    piece = rand_bytes(rng, 4 * MIB + 12345)
    data = (piece * (2 * channel // len(piece) + 1))[:2 * channel]
    return (data,) + split_model(data, channel)


def start(args, cwd, **more):
    env = dict(os.environ, **PAST, **more)
    return subprocess.Popen([PARLOW, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)


def wait_for(p, path, size):
    """Waits until the file at path is size bytes or more, or p has ended."""
    while p.poll() is None:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return
        time.sleep(0.001)


class Disks(Mounted):
    """File systems of this test's own in its scratch folder."""

    def undo_disk(self):
        """Unmounts what image() mounted at d, and removes d and its image."""
        while self.undo:
            self.undo.pop()()
        for n in ("d", "d.img"):
            if os.path.isdir(self.path(n)):
                os.rmdir(self.path(n))
            elif os.path.exists(self.path(n)):
                os.remove(self.path(n))

    def image(self, name, kind, size):
        """A file system of kind (ext4, xfs, btrfs or btrfs-mixed) on a loop
        device over an image of size bytes, mounted at name."""
        if kind == "tmpfs":
            return self.tmpfs(name, size)
        mkfs = {"ext4": ["mkfs.ext4", "-q", "-F", "-m", "0"], "xfs": ["mkfs.xfs", "-q", "-f"],
                "btrfs": ["mkfs.btrfs", "-q", "-f"],
                "btrfs-mixed": ["mkfs.btrfs", "-q", "-f", "--mixed"]}[kind]
        if shutil.which(mkfs[0]) is None:
            package = {"ext4": "e2fsprogs", "xfs": "xfsprogs"}.get(kind, "btrfs-progs")
            self.skipTest(f"no {mkfs[0]} here (Debian's {package})")
        img = self.path(name + ".img")
        with open(img, "wb") as f:
            f.truncate(size)
        p = subprocess.run(mkfs + [img], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest(f"{mkfs[0]} failed: " + p.stderr.decode().strip())
        p = subprocess.run(["losetup", "--find", "--show", img], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.decode().strip())
        dev = p.stdout.decode().strip()
        self.later(lambda: subprocess.run(["losetup", "-d", dev]))
        mnt = self.path(name)
        os.mkdir(mnt)
        p = subprocess.run(["mount", "-t", kind.split("-")[0], dev, mnt], stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest(f"no {kind} mount: " + p.stderr.decode().strip())
        self.later(lambda: subprocess.run(["umount", mnt]))
        return mnt

    def leave(self, mnt, room):
        """Fills the disk at mnt with a file of its own until it shows
        room bytes free; the room it shows."""
        filler = os.path.join(mnt, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(20):
                more = free(mnt) - room
                size = os.fstat(fd).st_size
                if abs(more) < 256 << 10:
                    break
                if more < 0:
                    os.ftruncate(fd, max(0, size + more))
                    continue
                # xfs and btrfs refuse the last MiB or so: less, then.
                while more >= 4096:
                    try:
                        os.posix_fallocate(fd, size, more)
                        break
                    except OSError:
                        more //= 2
                else:
                    break
        finally:
            os.close(fd)
        return free(mnt)


@unittest.skipUnless(LINUX, "kills and file systems of Linux")
@unittest.skipIf(PORTABLE, "the plain standard C++ build writes no channel in one pass")
@slow
class Stopped(Disks):
    """SIGKILL and SIGTERM in the middle of a split past the budget: each
    output takes no more disk than its length shows."""

    def test_a_kill_mid_write(self):
        rng = random.Random(32)
        channel = 512 * MIB
        marks = rand_bytes(rng, 4096)
        with open(self.path("in.dcs"), "wb") as f:  # sparse, but for a mark
            f.write(marks)
            f.truncate(2 * channel)
        places = [("the scratch disk", self.dir)]
        if ROOT:
            places.append(("a tmpfs", self.tmpfs("shm", 2 * channel + 128 * MIB)))
        for where, folder in places:
            for sig in (signal.SIGKILL, signal.SIGTERM):
                with self.subTest(where, signal=sig.name):
                    left, right = os.path.join(folder, "l"), os.path.join(folder, "r")
                    p = start([self.path("in.dcs"), left, right], self.dir)
                    try:
                        wait_for(p, left, 32 * MIB)
                        p.send_signal(sig)
                    finally:
                        p.communicate()
                    self.assertEqual(p.returncode, -sig, "killed in the middle of the run")
                    for out in (left, right):
                        used, size = allocated(out)
                        self.assertLess(size, channel, out)
                        self.assertLessEqual(used, size + SLACK, f"{out}: {used} bytes for "
                                             f"{size}")
                    os.remove(left)
                    os.remove(right)


@unittest.skipUnless(ROOT, "needs Linux, and root to mount file systems")
@unittest.skipIf(PORTABLE, "the plain standard C++ build reads no window")
@slow
class DiskFull(Disks):
    """Both outputs on a disk of their own that has room for so much, the
    input on the scratch disk: each end state of the table of messages,
    on each file system whose tools are here."""

    CHANNEL = 32 * MIB
    # Bytes of room that a file system refuses before statvfs counts it
    # full (xfs and btrfs): room for exactly the left does not exist there.
    EARLY = {"tmpfs": 0, "ext4": 1 * MIB, "xfs": 8 * MIB, "btrfs": 8 * MIB,
             "btrfs-mixed": 8 * MIB}
    KINDS = [("tmpfs", 256 * MIB), ("ext4", 256 * MIB), ("xfs", 300 * MIB),
             ("btrfs", 300 * MIB), ("btrfs-mixed", 256 * MIB)]

    def test_room_for_so_much(self):
        c = self.CHANNEL
        data, left, right = stream(random.Random(320), c)
        self.put("in.dcs", data)
        for kind, size in self.KINDS:
            rooms = [("nothing", 0, "left"), ("part of the left", c // 2, "left"),
                     ("the left", c + self.EARLY[kind], "right"),
                     ("the left and part of the right", c + c // 2, "right"),
                     ("both, two passes within the margin", 2 * c + 16 * MIB, None),
                     ("both and the margin", 2 * c + LEAST_MARGIN + 16 * MIB, None)]
            for name, room, fails in rooms:
                with self.subTest(kind, room=name):
                    mnt = self.image("d", kind, size)
                    try:
                        self.leave(mnt, room)
                        res = subprocess.run(
                            [PARLOW, self.path("in.dcs"), "d/l", "d/r"], cwd=self.dir,
                            env=dict(os.environ, **PAST), stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
                        got = {n: self.get("d/" + n) for n in ("l", "r")}
                        if fails == "left" and res.stdout == M_CREATE_LEFT and kind == \
                                "btrfs-mixed" and room == 0:
                            # Its data and metadata share the room: no file
                            # can be made on it full.
                            self.assertEqual((res.returncode, got), (1, {"l": None, "r": None}))
                            continue
                        if fails == "left":
                            self.assertEqual((res.stdout, res.returncode), (M_WRITE_LEFT, 1))
                            self.assertLess(len(got["l"]), c)
                            self.assertTrue(got["l"] == left[:len(got["l"])], "left differs")
                            self.assertEqual(got["r"], b"", "the right left behind")
                        elif fails == "right":
                            self.assertEqual((res.stdout, res.returncode), (M_WRITE_RIGHT, 1))
                            self.assertTrue(got["l"] == left, "the left incomplete")
                            self.assertLess(len(got["r"]), c)
                            self.assertTrue(got["r"] == right[:len(got["r"])], "right differs")
                            if room > c + self.EARLY[kind]:
                                # Two passes: the right keeps what reached it.
                                self.assertNotEqual(got["r"], b"", "the right cut back")
                        else:
                            self.assertEqual((res.stdout, res.returncode), (PARLOW_DONE, 0))
                            self.assertTrue(got["l"] == left and got["r"] == right)
                        for n in ("l", "r"):
                            used, length = allocated(os.path.join(mnt, n))
                            self.assertLessEqual(used, length + SLACK, n)
                    finally:
                        self.undo_disk()


@unittest.skipUnless(ROOT, "needs Linux, and root to mount file systems")
@unittest.skipIf(PORTABLE, "the plain standard C++ build writes no channel in one pass")
@slow
class FilledByAnother(Disks):
    """A disk with room for both channels and the margin, so that parlow
    writes them in one pass, which this test fills while parlow is stopped
    between two of its writes: to a point in a window of the left, or of the
    right, or of the right but short of the rest of the left once the right
    is cut back."""

    CHANNEL = 64 * MIB

    def future(self, left, right):
        """The writes the one pass has still to make, from where it
        stopped (in a window's left blocks, or its right blocks, or
        between windows): (channel, bytes) in order."""
        c, w = self.CHANNEL, SHARE
        steps = []
        if left % w:
            steps.append(("l", w - left % w))
            left += w - left % w
        if right < left:
            steps.append(("r", left - right))
        for k in range(left // w, c // w):
            steps += [("l", w), ("r", w)]
        return steps

    def room_at(self, steps, which, nth):
        """The room that ends in the middle of the nth write of channel
        which (0: the first), as the writes go."""
        done = 0
        for chan, n in steps:
            if chan == which and n > 0:
                if nth == 0:
                    return done + n // 2
                nth -= 1
            done += n
        raise AssertionError("no such write")

    def test_filled_during_the_run(self):
        c = self.CHANNEL
        data, left, right = stream(random.Random(321), c)
        self.put("in.dcs", data)
        for kind in ("tmpfs", "ext4"):
            for case in ("left", "right", "right, then the left"):
                with self.subTest(kind, fills=case):
                    mnt = self.image("d", kind, 300 * MIB)
                    try:
                        self.check_fill(mnt, case, left, right)
                    finally:
                        self.undo_disk()

    def check_fill(self, mnt, case, left, right):
        c, w = self.CHANNEL, SHARE
        self.assertGreaterEqual(self.leave(mnt, 2 * c + LEAST_MARGIN + 16 * MIB),
                                2 * c + LEAST_MARGIN)
        lo, ro = os.path.join(mnt, "l"), os.path.join(mnt, "r")
        p = start([self.path("in.dcs"), lo, ro], self.dir)
        try:
            wait_for(p, lo, w)
            p.send_signal(signal.SIGSTOP)
            while p.poll() is None:  # stopped once its write is done
                with open(f"/proc/{p.pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "T":
                        break
                time.sleep(0.001)
            lsize, rsize = os.path.getsize(lo), os.path.getsize(ro)
            self.assertEqual((lsize % BLOCK, rsize % BLOCK), (0, 0), "stopped in a block")
            self.assertTrue(lsize - w <= rsize <= lsize, "the right outside the left's window")
            steps = self.future(lsize, rsize)
            if case == "left":
                room = self.room_at(steps, "l", 0)
            elif case == "right":
                # The first write of the right past which, once the right
                # is cut back, the rest of the left has room.
                k = 0
                while self.room_at(steps, "r", k) + rsize < c - lsize + w:
                    k += 1
                room = self.room_at(steps, "r", k)
            else:
                # The right's next write, whose room the left's rest needs
                # more than.
                room = self.room_at(steps, "r", 0)
                self.assertLess(room + rsize, c - lsize, "stopped too late")
            self.leave(mnt, room)
        finally:
            p.send_signal(signal.SIGCONT)
            out, _ = p.communicate()
        got = {n: self.get("d/" + n) for n in ("l", "r")}
        if case == "right":
            self.assertEqual((out, p.returncode), (M_WRITE_RIGHT, 1))
            self.assertTrue(got["l"] == left, "the left incomplete")
        else:
            self.assertEqual((out, p.returncode), (M_WRITE_LEFT, 1))
            self.assertLess(len(got["l"]), c)
            self.assertTrue(got["l"] == left[:len(got["l"])], "left differs")
        self.assertEqual(got["r"], b"", "the right not cut back")
        for n in ("l", "r"):
            used, length = allocated(os.path.join(mnt, n))
            self.assertLessEqual(used, length + SLACK, n)


@unittest.skipUnless(ROOT, "needs Linux, and root to make control groups and mounts")
@unittest.skipIf(PORTABLE, "standard C++ cannot ask for a control group's memory limit")
@unittest.skipIf(SANITIZED, "the sanitizers' own memory is counted in the group")
@slow
class InAGroup(Disks):
    """Outputs on a tmpfs, whose pages count against the memory group of
    the program that writes them: where they fit the run is done; where
    they do not the kernel may kill it, but never before its first byte,
    for nothing is taken ahead of the writes."""

    def test_outputs_on_a_tmpfs(self):
        groups = test_cgroup.Groups()
        self.addCleanup(groups.close)
        rng = random.Random(322)
        small, sleft, sright = stream(rng, 48 * MIB)
        self.put("small.dcs", small)
        with open(self.path("big.dcs"), "wb") as f:  # sparse but for a mark
            f.write(rand_bytes(rng, 4096))
            f.truncate(1024 * MIB)
        shm = self.tmpfs("shm", 1536 * MIB)
        rows = [("they fit", 256 * MIB, "small.dcs"), ("they do not", 128 * MIB, "big.dcs")]
        for name, limit, src in rows:
            with self.subTest(name):
                group = groups.make(limit)
                self.addCleanup(groups.remove, group)
                procs = os.path.join(group, "cgroup.procs")
                lo, ro = os.path.join(shm, "l"), os.path.join(shm, "r")
                env = dict(os.environ, **PAST)
                res = subprocess.run([PARLOW, self.path(src), lo, ro], cwd=self.dir, env=env,
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: test_cgroup.write(procs,
                                                                          str(os.getpid())))
                if src == "small.dcs":
                    self.assertEqual((res.stdout, res.returncode), (PARLOW_DONE, 0))
                    self.assertTrue(self.get("shm/l") == sleft and self.get("shm/r") == sright)
                else:
                    self.assertIn((res.stdout, res.returncode),
                                  [(b"", -signal.SIGKILL), (M_WRITE_LEFT, 1),
                                   (M_WRITE_RIGHT, 1)])
                    self.assertGreater(os.path.getsize(lo), 0, "killed before its first byte")
                os.remove(lo)
                os.remove(ro)


if __name__ == "__main__":
    main()
