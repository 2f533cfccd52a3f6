"""Streams of 2 GiB and more, as sparse files with a few marked blocks.

Every byte of each output is compared: zero (or fill) everywhere but where
a mark must land.
"""
import os
import random
import subprocess
import tempfile
import unittest

from harness import (BLOCK, FILL, KESTRY_DONE, M_ALLOC, M_ALLOC_LEFT, M_READ_RIGHT, OLD, PAIR,
                     PARLOW, PARLOW_DONE, PORTABLE, Gigabytes, Row, half, linux_only, main,
                     needs, posix_only, rand_bytes, rlimit_ok, slow)

LIMIT = 393216 << 10  # ulimit -v 393216: 384 MiB of address space

CHUNK = 64 << 20


@slow
class Large(Gigabytes):
    def marks(self, rng, size, step):
        """Marks at both ends of the first, last whole and tail blocks."""
        offs = {0, step - 64, size // step * step - step, size // step * step - 64,
                size // step * step, size - 64}
        return {o: rand_bytes(rng, 64) for o in sorted(offs) if 0 <= o <= size - 64}

    def assertContent(self, name, size, background, marks):
        """The file is size bytes of background but for marks (offset -> bytes)."""
        with open(self.path(name), "rb") as f:
            f.seek(0, 2)
            self.assertEqual(f.tell(), size, name)
            f.seek(0)
            for start in range(0, size, CHUNK):
                want = bytearray([background]) * min(CHUNK, size - start)
                for off, data in marks.items():
                    lo, hi = max(off, start), min(off + len(data), start + len(want))
                    if lo < hi:
                        want[lo - start:hi - start] = data[lo - off:hi - off]
                self.assertTrue(f.read(len(want)) == want, f"{name} differs in {start}..")

    def test_split(self):
        rng = random.Random(41)
        for size, h in ((2**31 - 2, 2**30), (2**31 - 1, 2**30),
                        (2**31 + 3 * PAIR + 100, half(2**31 + 3 * PAIR + 100))):
            with self.subTest(size=size):
                marks = self.marks(rng, size, BLOCK)
                self.sparse("in.dcs", size, marks.items())
                self.assertRun(self.parlow("in.dcs", "l.dcs", "r.dcs"), PARLOW_DONE, 0)
                whole = size // PAIR * PAIR
                left = {o // PAIR * BLOCK + o % PAIR: d for o, d in marks.items()
                        if o < whole and o % PAIR < BLOCK}
                right = {o // PAIR * BLOCK + o % PAIR - BLOCK: d for o, d in marks.items()
                         if o < whole and o % PAIR >= BLOCK}
                self.assertContent("l.dcs", h, 0, left)
                self.assertContent("r.dcs", h, 0, right)

    def test_join(self):
        rng = random.Random(42)
        size = 2**30 + BLOCK + 5  # the output runs past 2 GiB
        lm, rm = self.marks(rng, size, BLOCK), self.marks(rng, size, BLOCK)
        self.sparse("l.dcs", size, lm.items())
        self.sparse("r.dcs", size, rm.items())
        self.assertRun(self.kestry("l.dcs", "r.dcs", "o.dcs"), KESTRY_DONE, 0)
        whole = size // BLOCK * BLOCK
        out = {o // BLOCK * PAIR + o % BLOCK: d for o, d in lm.items() if o < whole}
        out.update({o // BLOCK * PAIR + BLOCK + o % BLOCK: d for o, d in rm.items() if o < whole})
        # Zero data, fill byte after the pairs: check the two apart.
        n = -(-2 * size // BLOCK) * BLOCK
        pairs_end = whole * 2
        self.assertContent("o.dcs", n, 0, {**out, pairs_end: bytes([FILL]) * (n - pairs_end)})

    @rlimit_ok
    def test_split_past_an_address_space_limit(self):
        rng = random.Random(43)
        size = 1 << 30
        marks = self.marks(rng, size, BLOCK)
        self.sparse("in.dcs", size, marks.items())
        self.assertRun(self.parlow("in.dcs", "l.dcs", "r.dcs", limit_as=LIMIT), PARLOW_DONE, 0)
        left = {o // PAIR * BLOCK + o % PAIR: d for o, d in marks.items() if o % PAIR < BLOCK}
        right = {o // PAIR * BLOCK + o % PAIR - BLOCK: d for o, d in marks.items()
                 if o % PAIR >= BLOCK}
        self.assertContent("l.dcs", size // 2, 0, left)
        self.assertContent("r.dcs", size // 2, 0, right)

    @rlimit_ok
    def test_join_past_an_address_space_limit(self):
        rng = random.Random(44)
        size = 1 << 29
        lm, rm = self.marks(rng, size, BLOCK), self.marks(rng, size, BLOCK)
        self.sparse("l.dcs", size, lm.items())
        self.sparse("r.dcs", size, rm.items())
        self.sparse("short.dcs", size - 1)
        self.put("o.dcs", OLD)
        res = self.kestry("l.dcs", "short.dcs", "new.dcs", limit_as=LIMIT)
        self.assertRun(res, M_READ_RIGHT, 1)
        self.assertFiles({"new.dcs": None})
        self.assertRun(self.kestry("l.dcs", "r.dcs", "o.dcs", limit_as=LIMIT), KESTRY_DONE, 0)
        out = {o // BLOCK * PAIR + o % BLOCK: d for o, d in lm.items()}
        out.update({o // BLOCK * PAIR + BLOCK + o % BLOCK: d for o, d in rm.items()})
        self.assertContent("o.dcs", 2 * size, 0, out)

    @posix_only
    @rlimit_ok
    def test_stream_past_an_address_space_limit(self):
        # Past the budget that the limit leaves, a stream goes to a
        # temporary file (in memory where /dev/shm is, to spare the disk)
        # and is split from there; where the output names an input, kestry
        # cannot read as it writes, and refuses.
        self.put("o.dcs", OLD)
        spill = self.spill
        if os.path.isdir("/dev/shm"):
            spill = tempfile.mkdtemp(prefix="dcs-", dir="/dev/shm")
            self.addCleanup(os.rmdir, spill)
        feed = f'head -c 1G /dev/zero | (ulimit -v {LIMIT >> 10}; exec '
        opts = {"tmpdir": spill, "timeout": 120}
        self.check([
            Row("a stream of 1 GiB", "parlow", feed + '"$0" /dev/stdin /dev/null /dev/null)',
                PARLOW_DONE, files={"o.dcs": OLD}, options=opts, plain={"stdout": M_ALLOC}),
            Row("a stream of 1 GiB, the output names the right input", "kestry",
                feed + '"$1" /dev/stdin o.dcs o.dcs)', M_ALLOC_LEFT, files={"o.dcs": OLD},
                options=opts),
        ], after=lambda: self.assertEqual(os.listdir(spill), []))

    @linux_only
    @unittest.skipIf(PORTABLE, "standard C++ cannot ask for a control group's memory limit")
    @needs("linux-engine")
    def test_split_within_a_control_group_limit(self):
        # Held, a 256 MiB input would be killed by the group's 96 MiB limit.
        group = self.memory_group(96 << 20)
        try:
            rng = random.Random(45)
            size = 256 << 20
            marks = self.marks(rng, size, BLOCK)
            self.sparse("in.dcs", size, marks.items())
            p = subprocess.run([PARLOW, "in.dcs", "l.dcs", "r.dcs"], cwd=self.dir,
                               stdout=subprocess.PIPE, timeout=120,
                               preexec_fn=lambda: self.join_group(group))
            self.assertEqual((p.stdout, p.returncode), (PARLOW_DONE, 0))
            left = {o // PAIR * BLOCK + o % PAIR: d for o, d in marks.items() if o % PAIR < BLOCK}
            self.assertContent("l.dcs", size // 2, 0, left)
        finally:
            os.rmdir(group)

    def memory_group(self, limit):
        """A new control group under this process's own, with a memory
        limit: cgroup v2, or the v1 memory controller."""
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
        for line in lines:
            n, ctl, path = line.split(":", 2)
            if n == "0" and ctl == "":
                base, knob = "/sys/fs/cgroup", "memory.max"
            elif "memory" in ctl.split(","):
                base, knob = "/sys/fs/cgroup/memory", "memory.limit_in_bytes"
            else:
                continue
            group = os.path.join(base + path, f"dcs-test-{os.getpid()}")
            try:
                os.mkdir(group)
            except OSError:
                continue
            try:
                with open(os.path.join(group, knob), "w") as f:
                    f.write(str(limit))
                return group
            except OSError:
                os.rmdir(group)
        self.skipTest("no control group with a memory limit can be made here")

    @staticmethod
    def join_group(group):
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))


if __name__ == "__main__":
    main()
