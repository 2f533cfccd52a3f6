"""Inputs past the memory budget (set by DCS_MEMORY here) are read block by
block as the outputs are written: the same bytes as when they are held,
and every failure that the lengths decide before any output is touched."""
import os
import random

from harness import (BLOCK, KESTRY_DONE, NL, PAIR, PARLOW_DONE, Case, half, join_model, main,
                     posix_only, rand_bytes, split_model)

OLD = b"an older file"
M_ALLOC = b"Error allocating memory." + NL


class Direct(Case):
    def test_split_as_held(self):
        rng = random.Random(71)
        # 100 pairs fill the pipe between input and output more than once.
        for size in (1, PAIR, 3 * PAIR + BLOCK + 7, 100 * PAIR + 3, 2**24 + 5):
            with self.subTest(size=size):
                data = rand_bytes(rng, size)
                self.put("in.dcs", data)
                self.put("l.dcs", OLD)
                self.assertRun(self.parlow("in.dcs", "l.dcs", "r.dcs", memory=0), PARLOW_DONE, 0)
                left, right = split_model(data, half(size))
                self.assertFiles({"l.dcs": left, "r.dcs": right, "in.dcs": data})

    def test_join_as_held(self):
        rng = random.Random(72)
        for n in (1, BLOCK, BLOCK + 8193, 70 * BLOCK + 8192, 64 * BLOCK):
            with self.subTest(left=n):
                left, right = rand_bytes(rng, n), rand_bytes(rng, n + 5000)
                self.put("l.dcs", left)
                self.put("r.dcs", right)
                self.put("o.dcs", OLD)
                self.assertRun(self.kestry("l.dcs", "r.dcs", "o.dcs", memory="16K"), KESTRY_DONE, 0)
                self.assertFiles({"o.dcs": join_model(left, right)})

    def test_budget_settings(self):
        # Suffixes K, M and G; a setting that is no number is not taken.
        data = rand_bytes(random.Random(73), 5 * PAIR + 9)
        left, right = split_model(data, half(len(data)))
        self.put("in.dcs", data)
        for memory in ("0", "1K", "64K", "1M", "2G", "no", "12Q", ""):
            with self.subTest(memory=memory):
                self.assertRun(self.parlow("in.dcs", "l.dcs", "r.dcs", memory=memory),
                               PARLOW_DONE, 0)
                self.assertFiles({"l.dcs": left, "r.dcs": right})

    def test_failures(self):
        rng = random.Random(74)
        data = rand_bytes(rng, 4 * PAIR + 3)
        cl, cr = rand_bytes(rng, 3 * BLOCK + 1), rand_bytes(rng, 3 * BLOCK + 1)
        files = {"in.dcs": data, "L": OLD, "cl.dcs": cl, "cr.dcs": cr, "short.dcs": cr[:-2],
                 "out": OLD}
        untouched = {"in.dcs": data, "L": OLD, "R": None, "cl.dcs": cl, "cr.dcs": cr, "out": OLD}
        # name, program, arguments, stdout, files afterwards
        rows = [
            ("an output names the input", "parlow", ("in.dcs", "L", "in.dcs"), M_ALLOC, untouched),
            ("an output links to the input", "parlow", ("in.dcs", "in-link", "R"), M_ALLOC,
             untouched),
            ("the output names the left input", "kestry", ("cl.dcs", "cr.dcs", "cl.dcs"),
             b"Error alocating buffer for left channel file." + NL, untouched),
            ("the output names the right input", "kestry", ("cl.dcs", "cr.dcs", "cr.dcs"),
             b"Error alocating buffer for left channel file." + NL, untouched),
            ("the right input is shorter than the left", "kestry", ("cl.dcs", "short.dcs", "out"),
             b"Error reading right channel file." + NL, untouched),
            ("the right input is missing", "kestry", ("cl.dcs", "missing", "out"),
             b"Error opening right channel file." + NL, untouched),
        ]
        for name, prog, args, out, want in rows:
            with self.subTest(f"{prog}: {name}"):
                for n in os.listdir(self.dir):
                    os.remove(self.path(n))
                for n, d in files.items():
                    self.put(n, d)
                os.symlink("in.dcs", self.path("in-link"))
                run = self.parlow if prog == "parlow" else self.kestry
                self.assertRun(run(*args, memory=0), out, 1)
                self.assertFiles(want)

    @posix_only
    def test_streams_past_the_budget(self):
        # Where no temporary file can be made (and in the builds that make
        # none), a stream past the budget is refused, with nothing touched,
        # however long it would run.
        self.put("l.dcs", OLD)
        self.put("r.dcs", rand_bytes(random.Random(75), 5 * BLOCK))
        self.put("big.dcs", rand_bytes(random.Random(75), 2 << 20))
        self.put("o.dcs", OLD)
        for cmd, out, want in (
                ('head -c 1G /dev/zero | "$0" /dev/stdin l.dcs x.dcs', M_ALLOC,
                 {"l.dcs": OLD, "x.dcs": None}),
                ('head -c 1G /dev/zero | "$1" /dev/stdin r.dcs o.dcs',
                 b"Error alocating buffer for left channel file." + NL, {"o.dcs": OLD}),
                # A left input past the budget, to be read as the output
                # is written, with a right one that can only be held.
                ('head -c 3M /dev/zero | "$1" big.dcs /dev/stdin o.dcs',
                 b"Error alocating buffer for right channel file." + NL, {"o.dcs": OLD})):
            with self.subTest(cmd):
                self.assertEqual(self.shell(cmd, timeout=60, DCS_MEMORY="1M",
                                            TMPDIR=self.path("none")), (out, 1))
                self.assertFiles(want)

    @posix_only
    def test_outputs_that_refuse_bytes(self):
        data = rand_bytes(random.Random(76), 3 * PAIR + 1)
        left, _ = split_model(data, half(len(data)))
        self.put("in.dcs", data)
        self.put("cl.dcs", left)
        self.assertRun(self.parlow("in.dcs", "/dev/full", "r.dcs", memory=0),
                       b"Error during the write of left channel file." + NL, 1)
        self.assertFiles({"r.dcs": b""})
        self.assertRun(self.parlow("in.dcs", "l.dcs", "/dev/full", memory=0),
                       b"Error during the write of right channel file." + NL, 1)
        self.assertFiles({"l.dcs": left})
        self.assertRun(self.kestry("cl.dcs", "cl.dcs", "/dev/full", memory=0),
                       b"Error writing on output file." + NL, 1)
        res = self.parlow("in.dcs", "l.dcs", "r.dcs", memory=0, limit_fsize=BLOCK + 1000)
        self.assertRun(res, b"Error during the write of left channel file." + NL, 1)
        self.assertFiles({"l.dcs": left[:BLOCK + 1000], "r.dcs": b""})
        # Both outputs a device that takes bytes but no splice.
        self.assertRun(self.parlow("in.dcs", "/dev/null", "/dev/null", memory=0), PARLOW_DONE, 0)


if __name__ == "__main__":
    main()
