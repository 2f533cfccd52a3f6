"""parlow as a user runs it: its line, its status and every file it leaves."""
import os
import random

from harness import (BLOCK, M_ALLOC, M_CREATE_LEFT, M_CREATE_RIGHT, M_OPEN, M_READ, M_TOO_LONG,
                     M_WRITE_LEFT, M_WRITE_RIGHT, PAIR, PARLOW_DONE, Case, Row, half, linux_only,
                     main, posix_only, rand_bytes, rlimit_ok, split_model)

OLD_L = b"an older left file"
OLD_R = b"an older right file"


class Lengths(Case):
    # (input length, channel length): exact halves up to 2^24, then the
    # single-precision half, which may be below or above it.
    TABLE = [
        (0, 0), (1, 1), (5, 3), (16383, 8192), (16384, 8192), (16385, 8193),
        (32767, 16384), (32768, 16384), (32769, 16385), (49152, 24576),
        (65535, 32768), (65536, 32768), (65537, 32769),
        (3 * PAIR + BLOCK + 7, 3 * BLOCK + BLOCK // 2 + 4),
        (2**24, 2**23), (2**24 + 1, 2**23), (2**24 + 3, 2**23 + 2),
        (2**24 + 5, 2**23 + 2), (2**25 + 2, 2**24), (2**25 + 6, 2**24 + 4),
    ]

    def test_table(self):
        rng = random.Random(1)
        for size, h in self.TABLE:
            with self.subTest(size=size):
                self.assertEqual(half(size), h)  # the model agrees with the table
                data = rand_bytes(rng, size)
                self.put("in.dcs", data)
                self.put("l.dcs", OLD_L)  # replaced whole, not overwritten in place
                self.assertRun(self.parlow("in.dcs", "l.dcs", "r.dcs"), PARLOW_DONE, 0)
                left, right = split_model(data, h)
                self.assertFiles({"l.dcs": left, "r.dcs": right, "in.dcs": data})

    def test_blocks_land_in_order(self):
        # Each block is one byte value, so a block out of place shows.
        data = b"".join(bytes([k]) * BLOCK for k in range(8)) + b"\xff" * 100
        self.put("in.dcs", data)
        self.assertRun(self.parlow("in.dcs", "l.dcs", "r.dcs"), PARLOW_DONE, 0)
        self.assertFiles({
            "l.dcs": b"".join(bytes([k]) * BLOCK for k in (0, 2, 4, 6)) + bytes(50),
            "r.dcs": b"".join(bytes([k]) * BLOCK for k in (1, 3, 5, 7)) + bytes(50),
        })

    def test_output_may_name_the_input(self):
        data = rand_bytes(random.Random(2), 2 * PAIR + 3)
        left, right = split_model(data, half(len(data)))
        self.put("in.dcs", data)
        self.assertRun(self.parlow("in.dcs", "in.dcs", "r.dcs"), PARLOW_DONE, 0)
        self.assertFiles({"in.dcs": left, "r.dcs": right})

    @linux_only
    def test_proc_input_read_to_its_end(self):
        # /proc files measure as nothing, or cannot be measured, yet hold text.
        with open("/proc/version", "rb") as f:
            data = f.read()
        self.assertRun(self.parlow("/proc/version", "l.dcs", "r.dcs"), PARLOW_DONE, 0)
        left, right = split_model(data, half(len(data)))
        self.assertFiles({"l.dcs": left, "r.dcs": right})


class Failures(Case):
    def setUp(self):
        super().setUp()
        self.data = rand_bytes(random.Random(3), 2 * PAIR + 5)
        self.left, self.right = split_model(self.data, half(len(self.data)))
        self.put("in.dcs", self.data)

    def test_input_cannot_be_opened(self):
        for name in ("missing.dcs", "", "nodir/in.dcs"):
            with self.subTest(input=name):
                self.put("l.dcs", OLD_L)
                self.assertRun(self.parlow(name, "l.dcs", "r.dcs"), M_OPEN, 1)
                self.assertFiles({"l.dcs": OLD_L, "r.dcs": None})

    def test_left_cannot_be_created(self):
        os.mkdir(self.path("adir"))
        for name in ("nodir/l.dcs", "adir", ""):
            with self.subTest(left=name):
                self.put("r.dcs", OLD_R)
                self.assertRun(self.parlow("in.dcs", name, "r.dcs"), M_CREATE_LEFT, 1)
                self.assertFiles({"r.dcs": OLD_R, "nodir": None})
                self.assertEqual(os.listdir(self.path("adir")), [])

    def test_right_cannot_be_created(self):
        os.mkdir(self.path("adir"))
        for name in ("nodir/r.dcs", "adir", ""):
            with self.subTest(right=name):
                self.put("l.dcs", OLD_L)
                self.assertRun(self.parlow("in.dcs", "l.dcs", name), M_CREATE_RIGHT, 1)
                self.assertFiles({"l.dcs": b"", "nodir": None})

    def test_same_file_for_both_outputs(self):
        # Both channels into one file would keep only the right one. The
        # clash is found before either output is emptied: nothing is lost.
        self.put("x.dcs", OLD_L)
        self.check([
            Row("an old file for both", "parlow", ("in.dcs", "x.dcs", "x.dcs"), M_CREATE_RIGHT,
                files={"x.dcs": OLD_L, "in.dcs": self.data}),
            Row("the input for both", "parlow", ("x.dcs", "x.dcs", "x.dcs"), M_CREATE_RIGHT,
                files={"x.dcs": OLD_L, "in.dcs": self.data}),
            Row("a new file for both", "parlow", ("in.dcs", "new.dcs", "new.dcs"), M_CREATE_RIGHT,
                files={"new.dcs": b"", "in.dcs": self.data}),
        ])

    @posix_only
    def test_same_file_under_two_names(self):
        for how in (os.symlink, os.link):
            with self.subTest(how=how.__name__):
                self.remove("x.dcs", "y.dcs")
                self.put("x.dcs", OLD_L)
                how("x.dcs" if how is os.symlink else self.path("x.dcs"), self.path("y.dcs"))
                self.assertRun(self.parlow("in.dcs", "x.dcs", "y.dcs"), M_CREATE_RIGHT, 1)
                self.assertFiles({"x.dcs": OLD_L})

    @posix_only
    def test_link_to_a_new_left_file(self):
        # The right name names nothing until the left output is created.
        os.symlink("x.dcs", self.path("y.dcs"))
        self.assertRun(self.parlow("in.dcs", "x.dcs", "y.dcs"), M_CREATE_RIGHT, 1)
        self.assertFiles({"x.dcs": b""})

    def test_device_for_both_outputs_is_no_clash(self):
        if not os.path.exists(os.devnull):
            self.skipTest("no null device")
        self.assertRun(self.parlow("in.dcs", os.devnull, os.devnull), PARLOW_DONE, 0)

    @linux_only
    def test_right_write_fails(self):
        self.assertRun(self.parlow("in.dcs", "l.dcs", "/dev/full"), M_WRITE_RIGHT, 1)
        self.assertFiles({"l.dcs": self.left})

    @posix_only
    def test_short_write_under_a_file_size_limit(self):
        limit = BLOCK + 1000
        res = self.parlow("in.dcs", "l.dcs", "r.dcs", limit_fsize=limit)
        self.assertRun(res, M_WRITE_LEFT, 1)
        self.assertFiles({"l.dcs": self.left[:limit], "r.dcs": b""})

    @rlimit_ok
    def test_input_past_the_memory_budget_named_by_an_output(self):
        # Past the budget the input is read as the outputs are written,
        # which cannot be when an output would replace it: nothing is touched.
        self.sparse("big.dcs", 4 << 30, [(5, b"mark")])
        self.put("l.dcs", OLD_L)
        for args in (("big.dcs", "l.dcs", "big.dcs"), ("big.dcs", "big.dcs", "r.dcs")):
            with self.subTest(args=args):
                res = self.parlow(*args, limit_as=1 << 30)
                self.assertRun(res, M_ALLOC, 1)
                self.assertFiles({"l.dcs": OLD_L, "r.dcs": None})
                self.assertEqual(os.path.getsize(self.path("big.dcs")), 4 << 30)
                with open(self.path("big.dcs"), "rb") as f:
                    self.assertEqual(f.read(9)[5:], b"mark")

    @linux_only
    def test_input_shorter_than_measured(self):
        # sysfs reports a whole page for a file that reads as a few bytes.
        src = "/sys/kernel/mm/transparent_hugepage/enabled"
        for cand in (src, "/sys/devices/system/cpu/online", "/sys/kernel/profiling"):
            try:
                with open(cand, "rb") as f:
                    f.seek(0, os.SEEK_END)
                    measured = f.tell()
                    f.seek(0)
                    if len(f.read()) < measured:
                        break
            except OSError:
                continue
        else:
            self.skipTest("no sysfs file that reads shorter than it measures")
        self.put("l.dcs", OLD_L)
        self.assertRun(self.parlow(cand, "l.dcs", "r.dcs"), M_READ, 1)
        self.assertFiles({"l.dcs": OLD_L, "r.dcs": None})

    def test_directory_as_input(self):
        os.mkdir(self.path("adir"))
        self.assertRun(self.parlow("adir", "l.dcs", "r.dcs"), M_OPEN, 1)
        self.assertFiles({"l.dcs": None, "r.dcs": None})

    def test_input_too_long_for_the_half_length(self):
        try:
            self.sparse("huge.dcs", 2**39)
        except OSError:
            self.skipTest("file system takes no 512 GiB sparse file")
        self.put("l.dcs", OLD_L)
        self.assertRun(self.parlow("huge.dcs", "l.dcs", "r.dcs"), M_TOO_LONG, 1)
        self.assertFiles({"l.dcs": OLD_L, "r.dcs": None})


if __name__ == "__main__":
    main()
