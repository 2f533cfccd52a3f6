"""Inputs past the memory budget (set by DCS_MEMORY here) are read block by
block as the outputs are written: the same bytes as when they are held,
and every failure that the lengths decide before any output is touched."""
import os
import random

from harness import (BLOCK, KESTRY_DONE, M_ALLOC, M_ALLOC_LEFT, M_ALLOC_RIGHT, M_OPEN_RIGHT,
                     M_READ_RIGHT, M_WRITE_LEFT, M_WRITE_OUT, M_WRITE_RIGHT, OLD, PAIR,
                     PARLOW_DONE, Case, Row, half, join_model, linux_only, main, needs, posix_only,
                     rand_bytes, split_model)

PAST = {"memory": 0}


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
        rows = [
            Row("an output names the input", "parlow", ("in.dcs", "L", "in.dcs"), M_ALLOC,
                files=untouched, options=PAST),
            Row("an output links to the input", "parlow", ("in.dcs", "in-link", "R"), M_ALLOC,
                files=untouched, options=PAST),
            Row("the output names the left input", "kestry", ("cl.dcs", "cr.dcs", "cl.dcs"),
                M_ALLOC_LEFT, files=untouched, options=PAST),
            Row("the output names the right input", "kestry", ("cl.dcs", "cr.dcs", "cr.dcs"),
                M_ALLOC_LEFT, files=untouched, options=PAST),
            Row("the right input is shorter than the left", "kestry",
                ("cl.dcs", "short.dcs", "out"), M_READ_RIGHT, files=untouched, options=PAST),
            Row("the right input is missing", "kestry", ("cl.dcs", "missing", "out"),
                M_OPEN_RIGHT, files=untouched, options=PAST),
        ]

        def reset():
            for n in os.listdir(self.dir):
                os.remove(self.path(n))
            for n, d in files.items():
                self.put(n, d)
            os.symlink("in.dcs", self.path("in-link"))
        self.check(rows, reset)

    @posix_only
    def test_streams_past_the_budget(self):
        # Where no temporary file can be made (and in the builds that make
        # none), a stream past the budget is refused, with nothing touched,
        # however long it would run.
        self.put("l.dcs", OLD)
        self.put("r.dcs", rand_bytes(random.Random(75), 5 * BLOCK))
        self.put("big.dcs", rand_bytes(random.Random(75), 2 << 20))
        self.put("o.dcs", OLD)
        opts = {"memory": "1M", "tmpdir": self.path("none"), "timeout": 60}
        self.check([
            Row("an endless stream", "parlow",
                'head -c 1G /dev/zero | "$0" /dev/stdin l.dcs x.dcs', M_ALLOC,
                files={"l.dcs": OLD, "x.dcs": None}, options=opts),
            Row("an endless left stream", "kestry",
                'head -c 1G /dev/zero | "$1" /dev/stdin r.dcs o.dcs', M_ALLOC_LEFT,
                files={"o.dcs": OLD}, options=opts),
            # A left input past the budget, to be read as the output is
            # written, with a right one that can only be held. The POSIX
            # engine copies the left to a temporary file first, which
            # cannot be made here.
            Row("a right stream after a left file past the budget", "kestry",
                'head -c 3M /dev/zero | "$1" big.dcs /dev/stdin o.dcs', M_ALLOC_RIGHT,
                files={"o.dcs": OLD}, options=opts, posix={"stdout": M_ALLOC_LEFT}),
        ])

    @linux_only
    def test_outputs_that_refuse_bytes(self):
        data = rand_bytes(random.Random(76), 3 * PAIR + 1)
        left, _ = split_model(data, half(len(data)))
        self.put("in.dcs", data)
        self.put("cl.dcs", left)
        self.assertRun(self.parlow("in.dcs", "/dev/full", "r.dcs", memory=0), M_WRITE_LEFT, 1)
        self.assertFiles({"r.dcs": b""})
        self.assertRun(self.parlow("in.dcs", "l.dcs", "/dev/full", memory=0), M_WRITE_RIGHT, 1)
        self.assertFiles({"l.dcs": left})
        self.assertRun(self.kestry("cl.dcs", "cl.dcs", "/dev/full", memory=0), M_WRITE_OUT, 1)
        # Both outputs a device that takes bytes but no splice.
        self.assertRun(self.parlow("in.dcs", "/dev/null", "/dev/null", memory=0), PARLOW_DONE, 0)

    @linux_only
    @needs("lease")
    def test_output_past_a_file_size_limit(self):
        data = rand_bytes(random.Random(76), 3 * PAIR + 1)
        left, _ = split_model(data, half(len(data)))
        self.put("in.dcs", data)
        res = self.parlow("in.dcs", "l.dcs", "r.dcs", memory=0, limit_fsize=BLOCK + 1000)
        self.assertRun(res, M_WRITE_LEFT, 1)
        self.assertFiles({"l.dcs": left[:BLOCK + 1000], "r.dcs": b""})


if __name__ == "__main__":
    main()
