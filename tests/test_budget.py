"""The memory budget's edges: a run that needs nothing, or no more than the
budget, gives what it gives with no budget at all; a DCS_MEMORY that cannot
be read is said to be ignored, on standard error, and leaves the budget as
without it; and a disk named twice, under any node or link, is one file, as
a regular file is."""
import os
import random
import shutil
import subprocess
import unittest

from harness import (BLOCK, KESTRY_DONE, M_ALLOC, M_ALLOC_LEFT, M_CREATE_RIGHT, M_READ_RIGHT, MIB,
                     OLD, PAIR, PARLOW_DONE, PORTABLE, WINDOWS, Case, Row, half, join_model, main,
                     memory_ignored, posix_only, rand_bytes, rlimit_ok, split_model)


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
        # and whether or not a temporary file could be made (TMPDIR). The
        # POSIX engine copies the left past the budget to one first.
        self.put("l1.dcs", b"x")
        self.put("r0.dcs", b"")
        args = ("l1.dcs", "r0.dcs", "o.dcs")
        self.check([
            Row("held", "kestry", args, M_READ_RIGHT, files={"o.dcs": None}),
            Row("past the budget", "kestry", args, M_READ_RIGHT, files={"o.dcs": None},
                options={"memory": "0"}),
            Row("past the budget, no TMPDIR", "kestry", args, M_READ_RIGHT, files={"o.dcs": None},
                options={"memory": "0", "tmpdir": self.path("none")}, needs=("tmpdir",),
                posix={"stdout": M_ALLOC_LEFT}),
        ])

    def test_memory_values(self):
        # An input that the left output names is held in memory of its
        # own or refused, so the budget shows: 3 MiB is within the whole
        # budget and past 1M. A value that cannot be read leaves the whole
        # budget, as without DCS_MEMORY, and says so on standard error; a
        # readable one, however large, says nothing.
        data = rand_bytes(random.Random(86), 3 * MIB + 5)
        left, right = split_model(data, half(len(data)))
        done = (PARLOW_DONE, 0, {"in.dcs": left, "r.dcs": right})
        refused = (M_ALLOC, 1, {"in.dcs": data, "r.dcs": None})
        for value, (out, rc, files), err in (
                (None, done, b""),
                ("", done, b""),
                ("1M", refused, b""),
                ("1m", refused, b""),
                ("99999999999999999999999", done, b""),
                ("99999999999999999999G", done, b""),
                ("1.5G", done, memory_ignored(b"1.5G")),
                ("1T", done, memory_ignored(b"1T")),
                ("1MB", done, memory_ignored(b"1MB")),
                (" 1M", done, memory_ignored(b" 1M")),
                ("-1", done, memory_ignored(b"-1")),
                ("1 M\tx", done, memory_ignored(b"1 M?x"))):
            with self.subTest(memory=value):
                self.put("in.dcs", data)
                self.remove("r.dcs")
                res = self.parlow("in.dcs", "in.dcs", "r.dcs", memory=value,
                                  stderr=subprocess.PIPE)
                self.assertEqual((res.out, res.rc, res.err), (out, rc, err))
                self.assertFiles(files)

    @posix_only
    def test_streams_up_to_the_budget(self):
        # A stream grows to its share of the budget exactly: parlow's is
        # all of it, kestry's left half of it. One byte more is refused,
        # where no temporary file can take the stream instead.
        rng = random.Random(82)
        right = rand_bytes(rng, 3 * MIB)
        self.put("r.dcs", right)
        stream = rand_bytes(rng, 3 * MIB + 1)
        whole, share = stream[:3 * MIB], stream[:3 * MIB // 2]
        args, kargs = ("/dev/stdin", "l.dcs", "x.dcs"), ("/dev/stdin", "r.dcs", "o.dcs")
        budget = {"memory": "3M", "tmpdir": self.path("none")}

        def reset():
            self.remove("l.dcs", "x.dcs")
            self.put("o.dcs", OLD)
        self.check([
            Row("the budget", "parlow", args, PARLOW_DONE,
                files=dict(zip(("l.dcs", "x.dcs"), split_model(whole, half(len(whole))))),
                options={**budget, "input": whole}),
            Row("a byte past the budget", "parlow", args, M_ALLOC,
                files={"l.dcs": None, "x.dcs": None}, options={**budget, "input": stream}),
            Row("half the budget", "kestry", kargs, KESTRY_DONE,
                files={"o.dcs": join_model(share, right)}, options={**budget, "input": share}),
            Row("a byte past half the budget", "kestry", kargs, M_ALLOC_LEFT,
                files={"o.dcs": OLD}, options={**budget, "input": stream[:len(share) + 1]}),
            Row("tiny stream, budget below the first chunk", "parlow", args, PARLOW_DONE,
                files={"l.dcs": bytes(3), "x.dcs": bytes(3)},
                options={"input": b"abcde", "memory": "512K"}),
            Row("empty stream, no budget", "parlow", args, PARLOW_DONE,
                files={"l.dcs": b"", "x.dcs": b""}, options={"input": b"", "memory": "0"}),
        ], reset)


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
        self.assertRun(self.kestry("cl.dcs", self.dev, "link", memory=0), M_ALLOC_LEFT, 1)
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
