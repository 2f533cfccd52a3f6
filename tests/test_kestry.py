"""kestry as a user runs it: its line, its status and the file it leaves."""
import os
import random

from harness import (BLOCK, FILL, KESTRY_DONE, M_ALLOC_LEFT, M_CREATE_OUT, M_OPEN_LEFT,
                     M_OPEN_RIGHT, M_READ_RIGHT, M_WRITE_OUT, OLD, PAIR, Case, join_model, main,
                     posix_only, rand_bytes, rlimit_ok)


class Lengths(Case):
    # (left length, output length)
    TABLE = [
        (0, 0), (1, BLOCK), (8191, BLOCK), (8192, BLOCK), (8193, PAIR),
        (16383, PAIR), (16384, PAIR), (16385, PAIR + BLOCK), (24576, PAIR + BLOCK),
        (24577, 2 * PAIR), (32767, 2 * PAIR), (32768, 2 * PAIR),
        (32769, 2 * PAIR + BLOCK), (5 * BLOCK + 8193, 6 * PAIR),
        (64 * BLOCK + 3, 64 * PAIR + BLOCK),
    ]

    def test_table(self):
        rng = random.Random(11)
        for n, out_len in self.TABLE:
            for extra in (0, 1, 40000):  # the right file may be longer
                with self.subTest(left=n, right=n + extra):
                    left, right = rand_bytes(rng, n), rand_bytes(rng, n + extra)
                    self.put("l.dcs", left)
                    self.put("r.dcs", right)
                    self.put("o.dcs", OLD)
                    self.assertRun(self.kestry("l.dcs", "r.dcs", "o.dcs"), KESTRY_DONE, 0)
                    want = join_model(left, right)
                    self.assertEqual(len(want), out_len)
                    self.assertFiles({"o.dcs": want, "l.dcs": left, "r.dcs": right})

    def test_pairs_in_order_then_fill(self):
        left = b"".join(bytes([2 * k]) * BLOCK for k in range(3)) + b"\xaa" * 8193
        right = b"".join(bytes([2 * k + 1]) * BLOCK for k in range(3)) + b"\xbb" * 9000
        self.put("l.dcs", left)
        self.put("r.dcs", right)
        self.assertRun(self.kestry("l.dcs", "r.dcs", "o.dcs"), KESTRY_DONE, 0)
        self.assertFiles({"o.dcs": b"".join(bytes([k]) * BLOCK for k in range(6))
                          + bytes([FILL]) * PAIR})

    def test_empty_left_with_any_right(self):
        for right in (b"", b"abc", b"R" * 3 * BLOCK):
            with self.subTest(right=len(right)):
                self.put("l.dcs", b"")
                self.put("r.dcs", right)
                self.assertRun(self.kestry("l.dcs", "r.dcs", "o.dcs"), KESTRY_DONE, 0)
                self.assertFiles({"o.dcs": b""})

    def test_same_file_for_left_and_right(self):
        data = rand_bytes(random.Random(12), 2 * BLOCK + 5)
        self.put("c.dcs", data)
        self.assertRun(self.kestry("c.dcs", "c.dcs", "o.dcs"), KESTRY_DONE, 0)
        self.assertFiles({"o.dcs": data[:BLOCK] * 2 + data[BLOCK:2 * BLOCK] * 2
                          + bytes([FILL]) * BLOCK})

    def test_output_may_name_an_input(self):
        rng = random.Random(13)
        left, right = rand_bytes(rng, 3 * BLOCK + 1), rand_bytes(rng, 3 * BLOCK + 1)
        want = join_model(left, right)
        for out in ("l.dcs", "r.dcs"):
            with self.subTest(output=out):
                self.put("l.dcs", left)
                self.put("r.dcs", right)
                self.assertRun(self.kestry("l.dcs", "r.dcs", out), KESTRY_DONE, 0)
                self.assertFiles({out: want})


class Failures(Case):
    def setUp(self):
        super().setUp()
        rng = random.Random(14)
        self.left, self.right = rand_bytes(rng, 2 * BLOCK), rand_bytes(rng, 2 * BLOCK)
        self.put("l.dcs", self.left)
        self.put("r.dcs", self.right)
        self.put("o.dcs", OLD)

    def test_left_cannot_be_opened(self):
        os.mkdir(self.path("adir"))
        for name in ("missing.dcs", "", "adir"):
            with self.subTest(left=name):
                self.assertRun(self.kestry(name, "missing-too.dcs", "o.dcs"), M_OPEN_LEFT, 1)
                self.assertFiles({"o.dcs": OLD})

    @posix_only
    def test_right_is_never_opened_after_a_left_failure(self):
        # Opening a FIFO with no writer would block: the run would hang.
        os.mkfifo(self.path("fifo"))
        self.assertRun(self.kestry("missing.dcs", "fifo", "o.dcs"), M_OPEN_LEFT, 1)
        self.assertFiles({"o.dcs": OLD})

    def test_right_cannot_be_opened(self):
        os.mkdir(self.path("adir"))
        for left in ("l.dcs", "empty.dcs"):
            for name in ("missing.dcs", "", "adir"):
                with self.subTest(left=left, right=name):
                    self.put("empty.dcs", b"")
                    self.assertRun(self.kestry(left, name, "o.dcs"), M_OPEN_RIGHT, 1)
                    self.assertFiles({"o.dcs": OLD})

    def test_right_shorter_than_left(self):
        for left, right in ((PAIR, PAIR - 1), (1, 0), (BLOCK + 1, BLOCK)):
            with self.subTest(left=left, right=right):
                self.put("a.dcs", b"a" * left)
                self.put("b.dcs", b"b" * right)
                self.assertRun(self.kestry("a.dcs", "b.dcs", "new.dcs"), M_READ_RIGHT, 1)
                self.assertRun(self.kestry("a.dcs", "b.dcs", "o.dcs"), M_READ_RIGHT, 1)
                self.assertFiles({"new.dcs": None, "o.dcs": OLD})

    def test_output_cannot_be_created(self):
        os.mkdir(self.path("adir"))
        for name in ("nodir/o.dcs", "adir", ""):
            with self.subTest(output=name):
                self.assertRun(self.kestry("l.dcs", "r.dcs", name), M_CREATE_OUT, 1)
                self.assertFiles({"nodir": None, "l.dcs": self.left, "r.dcs": self.right})
                self.assertEqual(os.listdir(self.path("adir")), [])

    @posix_only
    def test_short_write_under_a_file_size_limit(self):
        limit = PAIR + 1000
        res = self.kestry("l.dcs", "r.dcs", "o.dcs", limit_fsize=limit)
        self.assertRun(res, M_WRITE_OUT, 1)
        self.assertFiles({"o.dcs": join_model(self.left, self.right)[:limit]})

    @rlimit_ok
    def test_inputs_past_the_memory_budget_named_by_the_output(self):
        # Past the budget the inputs are read as the output is written,
        # which cannot be when the output would replace one: the right
        # file is not even looked for, and nothing is touched.
        self.sparse("big.dcs", 4 << 30, [(5, b"mark")])
        for args in (("big.dcs", "missing.dcs", "big.dcs"), ("big.dcs", "o.dcs", "o.dcs")):
            with self.subTest(args=args):
                res = self.kestry(*args, limit_as=1 << 30)
                self.assertRun(res, M_ALLOC_LEFT, 1)
                self.assertFiles({"o.dcs": OLD})
                self.assertEqual(os.path.getsize(self.path("big.dcs")), 4 << 30)


if __name__ == "__main__":
    main()
