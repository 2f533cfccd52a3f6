"""Inputs whose length no seek can find: pipes, FIFOs, process substitution."""
import gzip
import os
import random
import shlex
import subprocess
import threading

from harness import (BLOCK, KESTRY_DONE, LAUNCHER, M_ALLOC, M_ALLOC_LEFT, M_READ_RIGHT, OLD,
                     PAIR, PARLOW, PARLOW_DONE, Case, half, join_model, main, posix_only,
                     rand_bytes, rlimit_ok, split_model)


@posix_only
class Streams(Case):
    def test_parlow_from_a_pipe(self):
        rng = random.Random(31)
        for size in (0, 5, PAIR, 3 * PAIR + 7, (5 << 20) + 12345):
            with self.subTest(size=size):
                data = rand_bytes(rng, size)
                res = self.parlow("/dev/stdin", "l.dcs", "r.dcs", input=data)
                self.assertRun(res, PARLOW_DONE, 0)
                left, right = split_model(data, half(size))
                self.assertFiles({"l.dcs": left, "r.dcs": right})

    def test_parlow_from_a_fifo(self):
        data = rand_bytes(random.Random(32), 7 * PAIR + 3)
        os.mkfifo(self.path("fifo"))

        def feed():
            with open(self.path("fifo"), "wb") as f:
                f.write(data)
        t = threading.Thread(target=feed)
        t.start()
        res = self.parlow("fifo", "l.dcs", "r.dcs")
        t.join()
        self.assertRun(res, PARLOW_DONE, 0)
        left, right = split_model(data, half(len(data)))
        self.assertFiles({"l.dcs": left, "r.dcs": right})

    def test_process_substitution(self):
        data = rand_bytes(random.Random(33), 9 * PAIR + BLOCK)
        with gzip.open(self.path("s.dcs.gz"), "wb") as f:
            f.write(data)
        cmd = " ".join(shlex.quote(a) for a in LAUNCHER + [PARLOW])
        p = subprocess.run(["bash", "-c", cmd + ' <(zcat s.dcs.gz) l.dcs r.dcs'],
                           cwd=self.dir, stdout=subprocess.PIPE, timeout=60)
        self.assertEqual((p.stdout, p.returncode), (PARLOW_DONE, 0))
        left, right = split_model(data, half(len(data)))
        self.assertFiles({"l.dcs": left, "r.dcs": right})

    def test_kestry_left_from_a_pipe(self):
        rng = random.Random(34)
        for size in (0, 1, BLOCK, 3 * BLOCK + 8193, (3 << 20) + 5):
            with self.subTest(size=size):
                left, right = rand_bytes(rng, size), rand_bytes(rng, size + 100)
                self.put("r.dcs", right)
                res = self.kestry("/dev/stdin", "r.dcs", "o.dcs", input=left)
                self.assertRun(res, KESTRY_DONE, 0)
                self.assertFiles({"o.dcs": join_model(left, right)})

    def test_kestry_right_from_a_pipe(self):
        rng = random.Random(35)
        left = rand_bytes(rng, 5 * BLOCK + 17)
        self.put("l.dcs", left)
        for extra in (0, 1, 1 << 20):  # only the left length is read
            with self.subTest(extra=extra):
                right = rand_bytes(rng, len(left) + extra)
                res = self.kestry("l.dcs", "/dev/stdin", "o.dcs", input=right)
                self.assertRun(res, KESTRY_DONE, 0)
                self.assertFiles({"o.dcs": join_model(left, right)})

    def test_kestry_right_pipe_too_short(self):
        self.put("l.dcs", b"l" * (2 * BLOCK))
        self.put("o.dcs", OLD)
        res = self.kestry("l.dcs", "/dev/stdin", "o.dcs", input=b"r" * (2 * BLOCK - 1))
        self.assertRun(res, M_READ_RIGHT, 1)
        self.assertFiles({"o.dcs": OLD})

    @rlimit_ok
    def test_stream_too_big_to_hold(self):
        # With no temporary file to take it either (TMPDIR names nothing).
        data = bytes(400 << 20)
        self.put("r.dcs", OLD)
        self.put("o.dcs", OLD)
        res = self.parlow("/dev/stdin", "l.dcs", "x.dcs", input=data, limit_as=256 << 20,
                          tmpdir=self.path("none"))
        self.assertRun(res, M_ALLOC, 1)
        res = self.kestry("/dev/stdin", "r.dcs", "o.dcs", input=data, limit_as=256 << 20,
                          tmpdir=self.path("none"))
        self.assertRun(res, M_ALLOC_LEFT, 1)
        self.assertFiles({"l.dcs": None, "x.dcs": None, "o.dcs": OLD})


if __name__ == "__main__":
    main()
