"""The memory budget's edges: a run that needs nothing, or no more than the
budget, gives what it gives with no budget at all; and a disk named twice,
under any node or link, is one file, as a regular file is."""
import os
import random
import shutil
import subprocess
import unittest

from harness import (BLOCK, KESTRY_DONE, NL, PAIR, PARLOW_DONE, PORTABLE, WINDOWS, Case, half,
                     join_model, main, posix_only, rand_bytes, rlimit_ok, split_model)

OLD = b"an older file"
M_ALLOC = b"Error allocating memory." + NL
M_LEFT_ALLOC = b"Error alocating buffer for left channel file." + NL
M_RIGHT_READ = b"Error reading right channel file." + NL
M_CREATE_RIGHT = b"Error creating right channel file." + NL
MIB = 1 << 20


class Edges(Case):
    def test_empty_and_tiny_files(self):
        # None: no DCS_MEMORY; a small address-space limit is its own row.
        rng = random.Random(81)
        tiny = rand_bytes(rng, 5)
        self.put("e.dcs", b"")
        self.put("t.dcs", tiny)
        self.put("r.dcs", rand_bytes(rng, 7))
        for memory in (None, "0", "512K", "1M"):
            with self.subTest(memory=memory):
                for name, data in (("e.dcs", b""), ("t.dcs", tiny)):
                    self.assertRun(self.parlow(name, "l.dcs", "r2.dcs", memory=memory),
                                   PARLOW_DONE, 0)
                    left, right = split_model(data, half(len(data)))
                    self.assertFiles({"l.dcs": left, "r2.dcs": right})
                self.assertRun(self.kestry("e.dcs", "r.dcs", "o.dcs", memory=memory),
                               KESTRY_DONE, 0)
                self.assertFiles({"o.dcs": b""})

    @rlimit_ok
    def test_empty_file_under_an_address_space_limit(self):
        self.put("e.dcs", b"")
        self.put("r.dcs", b"right")
        self.assertRun(self.parlow("e.dcs", "l.dcs", "r2.dcs", limit_as=64 * MIB), PARLOW_DONE, 0)
        self.assertRun(self.kestry("e.dcs", "r.dcs", "o.dcs", limit_as=64 * MIB), KESTRY_DONE, 0)
        self.assertFiles({"l.dcs": b"", "r2.dcs": b"", "o.dcs": b""})

    def test_empty_right_file(self):
        # Shorter than the left length: a read failure whatever the path,
        # and whether or not a temporary file could be made (TMPDIR).
        self.put("l1.dcs", b"x")
        self.put("r0.dcs", b"")
        # (Under wine, TMPDIR is wine's own, and must exist.)
        rows = [(None, None), ("0", None)] + ([] if WINDOWS else [("0", self.path("none"))])
        for memory, tmpdir in rows:
            with self.subTest(memory=memory, tmpdir=tmpdir):
                kw = {"tmpdir": tmpdir} if tmpdir else {}
                self.assertRun(self.kestry("l1.dcs", "r0.dcs", "o.dcs", memory=memory, **kw),
                               M_RIGHT_READ, 1)
                self.assertFiles({"o.dcs": None})

    @posix_only
    def test_streams_up_to_the_budget(self):
        # A stream grows to its share of the budget exactly: parlow's is
        # all of it, kestry's left half of it. One byte more is refused,
        # where no temporary file can take the stream instead.
        rng = random.Random(82)
        right = rand_bytes(rng, 3 * MIB)
        self.put("r.dcs", right)
        for size, out in ((3 * MIB, PARLOW_DONE), (3 * MIB + 1, M_ALLOC)):
            with self.subTest("parlow", size=size):
                data = rand_bytes(rng, size)
                self.remove("l.dcs", "x.dcs")
                res = self.parlow("/dev/stdin", "l.dcs", "x.dcs", input=data, memory="3M",
                                  tmpdir=self.path("none"))
                self.assertRun(res, out, 0 if out == PARLOW_DONE else 1)
                if out == PARLOW_DONE:
                    left, r = split_model(data, half(size))
                    self.assertFiles({"l.dcs": left, "x.dcs": r})
                else:
                    self.assertFiles({"l.dcs": None, "x.dcs": None})
        for size, out in ((3 * MIB // 2, KESTRY_DONE), (3 * MIB // 2 + 1, M_LEFT_ALLOC)):
            with self.subTest("kestry", size=size):
                self.put("o.dcs", OLD)
                left = rand_bytes(rng, size)
                res = self.kestry("/dev/stdin", "r.dcs", "o.dcs", input=left, memory="3M",
                                  tmpdir=self.path("none"))
                self.assertRun(res, out, 0 if out == KESTRY_DONE else 1)
                self.assertFiles({"o.dcs": join_model(left, right) if out == KESTRY_DONE else OLD})
        with self.subTest("tiny stream, budget below the first chunk"):
            res = self.parlow("/dev/stdin", "l.dcs", "x.dcs", input=b"abcde", memory="512K")
            self.assertRun(res, PARLOW_DONE, 0)
            self.assertFiles({"l.dcs": bytes(3), "x.dcs": bytes(3)})
        with self.subTest("empty stream, no budget"):
            res = self.parlow("/dev/stdin", "l.dcs", "x.dcs", input=b"", memory="0")
            self.assertRun(res, PARLOW_DONE, 0)
            self.assertFiles({"l.dcs": b"", "x.dcs": b""})


@unittest.skipIf(WINDOWS or PORTABLE, "disks are told apart by device number on POSIX only")
@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("losetup"),
                     "a loop device needs root and losetup")
class Disk(Case):
    """A loop device over an image in the scratch folder."""

    def setUp(self):
        super().setUp()
        self.image = rand_bytes(random.Random(83), 16 * PAIR)
        self.put("img", self.image)
        p = subprocess.run(["losetup", "-f", "--show", self.path("img")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.decode().strip())
        self.dev = p.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", self.dev])
        os.symlink(self.dev, self.path("link"))

    def disk(self):
        with open(self.dev, "rb") as f:
            return f.read()

    def test_input_named_as_an_output(self):
        left, right = split_model(self.image, half(len(self.image)))
        # Past the budget the disk would be rewritten as it is read.
        for args in ((self.dev, self.dev, "r.dcs"), (self.dev, "l.dcs", "link")):
            with self.subTest(args=args, memory=0):
                self.assertRun(self.parlow(*args, memory=0), M_ALLOC, 1)
                self.assertEqual(self.disk(), self.image)
                self.assertFiles({"r.dcs": None, "l.dcs": None})
        # Held, it is read whole first: done right.
        self.assertRun(self.parlow("link", self.dev, "r.dcs"), PARLOW_DONE, 0)
        self.assertFiles({"r.dcs": right})
        self.assertEqual(self.disk(), left + self.image[len(left):])

    def test_output_of_kestry_names_an_input(self):
        cl = rand_bytes(random.Random(84), 3 * BLOCK + 5)
        self.put("cl.dcs", cl)
        self.assertRun(self.kestry("cl.dcs", self.dev, "link", memory=0), M_LEFT_ALLOC, 1)
        self.assertEqual(self.disk(), self.image)
        self.assertRun(self.kestry("cl.dcs", self.dev, "link"), KESTRY_DONE, 0)
        joined = join_model(cl, self.image)
        self.assertEqual(self.disk(), joined + self.image[len(joined):])

    def test_both_outputs_one_disk(self):
        self.put("in.dcs", rand_bytes(random.Random(85), 2 * PAIR))
        for memory in (None, 0):
            with self.subTest(memory=memory):
                self.assertRun(self.parlow("in.dcs", self.dev, "link", memory=memory),
                               M_CREATE_RIGHT, 1)
                self.assertEqual(self.disk(), self.image)


if __name__ == "__main__":
    main()
