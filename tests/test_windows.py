"""Inputs past the memory budget are read in windows, and parlow writes
both channels in one pass where it can, on disks of their own: one with
room for the left channel alone and one without room even for that, both
written in two passes (test_room fills disks in the one pass), and one
that fails to read part way through a window (test_held's FUSE file
system)."""
import os
import random
import threading
import unittest

import test_held  # its mount of a file that fails to read part way
from harness import (BLOCK, EIOFS, LINUX, M_READ, M_READ_LEFT, M_READ_RIGHT, M_WRITE_LEFT,
                     M_WRITE_RIGHT, PAIR, ROWS, SHARE, WIN, WINDOWS, Case, Mounted, Row, half,
                     join_model, main, needs, rand_bytes, split_model)

rng = random.Random(57)
INPUT = rand_bytes(rng, 3 * WIN + 3 * PAIR + 5)  # four windows, the last of three pairs
LEFT, RIGHT = split_model(INPUT, half(len(INPUT)))
H = len(LEFT)
CR = rand_bytes(rng, len(INPUT) + 3)  # a right for INPUT as kestry's left
PAST = {"memory": 0}


@unittest.skipUnless(LINUX and hasattr(os, "geteuid") and os.geteuid() == 0,
                     "needs Linux's tmpfs, and root to mount one")
class SmallDisk(Mounted):
    """Both outputs on a tmpfs of their own, the input elsewhere."""

    def mount(self, size):
        """A tmpfs of size bytes at disk; the bytes it has room for, and
        its unit of room."""
        st = os.statvfs(self.tmpfs("disk", size))
        return st.f_bavail * st.f_frsize, st.f_frsize

    def test_room_for_the_left_alone(self):
        # No room for both: two passes, the left completed first; the
        # right takes what room the left leaves.
        page = os.sysconf("SC_PAGE_SIZE")
        free, unit = self.mount(-(-H // page) * page + 40 * page)
        room = free - -(-H // unit) * unit
        self.put("in", INPUT)
        self.assertRun(self.parlow("in", "disk/l", "disk/r", **PAST), M_WRITE_RIGHT, 1)
        self.assertFiles({"disk/l": LEFT, "disk/r": RIGHT[:room]})

    def test_no_room_for_the_left(self):
        # Two passes, the left failing as the disk fills; the right made,
        # and empty.
        free, _ = self.mount(H // 3)
        self.put("in", INPUT)
        self.assertRun(self.parlow("in", "disk/l", "disk/r", **PAST), M_WRITE_LEFT, 1)
        self.assertFiles({"disk/l": LEFT[:free], "disk/r": b""})


@needs("posix", "lease")
class FifoRight(Case):
    def test_left_fails_before_a_fifo(self):
        # A FIFO, though its disk has room, is no file: two passes, so a
        # left that fails in its second window has put nothing into it.
        self.put("in", INPUT)
        fifo = self.path("f")
        os.mkfifo(fifo)
        got = []

        def drain():
            with open(fifo, "rb") as f:
                got.append(f.read())
        reader = threading.Thread(target=drain)
        reader.start()
        try:
            res = self.parlow("in", "l", "f", limit_fsize=SHARE + 100 * BLOCK, **PAST)
        finally:
            try:  # lets the reader go where parlow never opened the FIFO
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            reader.join()
        self.assertRun(res, M_WRITE_LEFT, 1)
        self.assertEqual(got, [b""])
        self.assertFiles({"l": LEFT[:SHARE + 100 * BLOCK]})


@unittest.skipIf(WINDOWS, "FUSE is for the POSIX builds")
@unittest.skipUnless(EIOFS and os.path.exists("/dev/fuse") and hasattr(os, "geteuid")
                     and os.geteuid() == 0, "needs the test file system, /dev/fuse and root")
class BadDisk(Mounted):
    """mnt/f holds INPUT, but reads of one byte of a block in the second
    window of parlow's input (the third of kestry's) fail. Nothing keeps an
    input on FUSE as read, so past the budget it is copied to a temporary
    file first: the read fails there, before any output is made. The plain
    build reads it block by block as the outputs are written."""
    mount = test_held.BadDisk.mount

    def bad_block(self, k):
        """Block k of INPUT unreadable from its eighth byte on; the rows
        that read it."""
        f = self.mount(INPUT, k * BLOCK + 7, k * BLOCK + 8)
        self.put("cl", LEFT)
        self.put("cr", CR)
        pair, right = divmod(k, 2)
        # Read as the outputs are written, the left's failure empties the
        # right; the right's lets the left complete.
        split = ({"l": LEFT, "r": RIGHT[:pair * BLOCK]} if right else
                 {"l": LEFT[:pair * BLOCK], "r": b""})
        untouched = {"l": None, "r": None, "o": None}
        return [
            Row("a block in a window", "parlow", (f, "l", "r"), M_READ, files=untouched,
                options=PAST, plain={"files": split}),
            Row("the left's block in a window", "kestry", (f, "cr", "o"), M_READ_LEFT,
                files=untouched, options=PAST,
                plain={"files": {"o": join_model(INPUT, CR)[:2 * k * BLOCK]}}),
            Row("the right's block in a window", "kestry", ("cl", f, "o"), M_READ_RIGHT,
                files=untouched, options=PAST,
                plain={"files": {"o": join_model(LEFT, INPUT)[:(2 * k + 1) * BLOCK]}}),
        ]

    def test_left_block_unreadable(self):
        self.check(self.bad_block(2 * (ROWS + 5)))

    def test_right_block_unreadable(self):
        self.check(self.bad_block(2 * (ROWS + 5) + 1))


if __name__ == "__main__":
    main()
