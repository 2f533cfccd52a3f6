"""Files past 2^31 and 2^32 bytes, held, past the budget and piped, as
sparse files with a few marked blocks: lengths and offsets that do not fit
32 bits must neither fail nor wrap, on 32-bit builds as on 64-bit ones.

An output is gigabytes of zero (or fill): each is measured, and read only
around the marks, at its end and at seeded places in between.
"""
import os
import random
import shlex
import subprocess

from harness import (BLOCK, FILL, KESTRY, KESTRY_DONE, LAUNCHER, NL, PAIR, PARLOW, PARLOW_DONE,
                     PORTABLE, WINDOWS, Gigabytes, half, main, rand_bytes, slow)

# qemu-user 7.2 takes a 32-bit guest's mmap offset in a 32-bit word: a
# window of a file at or past 4 GiB maps the bytes 4 GiB lower (pread
# gives the right ones). Real 32-bit boards and i386 run natively.
QEMU_MAPS_BELOW_4G = any("qemu" in os.path.basename(w) for w in LAUNCHER)

GIB = 1 << 30
MARK = 64       # bytes at each end of a marked block
SAMPLES = 24    # places between the marks, each SLICE bytes
SLICE = 1 << 16
MARGIN = GIB    # free space kept beyond what a row writes

M_ALLOC = b"Error allocating memory." + NL


def file_system_type(path):
    """The type of the file system that path is on, from /proc/self/mountinfo."""
    path = os.path.realpath(path)
    best, kind = "", ""
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                mount = fields[4].replace("\\040", " ")
                inside = path == mount or path.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) >= len(best):
                    best, kind = mount, fields[fields.index("-") + 1]
    except OSError:
        pass
    return kind


@slow
class Large32(Gigabytes):
    def setUp(self):
        super().setUp()
        # The outputs are not sparse: only the inputs must be.
        self.sparse("probe", GIB)
        sparse = os.stat(self.path("probe")).st_blocks * 512 < GIB // 2
        self.remove("probe")
        if not sparse:
            self.skipTest("the file system has no sparse files")

    def need(self, *paths_and_bytes):
        """Skips unless each (folder, bytes) has that much room, and MARGIN more."""
        for folder, n in paths_and_bytes:
            st = os.statvfs(folder)
            free = st.f_bavail * st.f_frsize
            if free < n + MARGIN:
                self.skipTest(f"{n + MARGIN} bytes free needed in {folder}, {free} there")

    @staticmethod
    def block_marks(rng, offsets):
        """Distinct random bytes at both ends of the block at each offset."""
        marks = {}
        for o in offsets:
            marks[o] = rand_bytes(rng, MARK)
            marks[o + BLOCK - MARK] = rand_bytes(rng, MARK)
        return marks

    def assertSampled(self, name, size, background, marks):
        """The file is size bytes of background but for marks (offset ->
        bytes), compared around each mark, at its end and at seeded places."""
        self.assertEqual(os.path.getsize(self.path(name)), size, name)
        rng = random.Random(size)
        places = [(max(0, o - BLOCK), len(d) + 2 * BLOCK) for o, d in marks.items()]
        places += [(rng.randrange(0, size), SLICE) for _ in range(SAMPLES)]
        places.append((size - SLICE, SLICE))
        with open(self.path(name), "rb") as f:
            for start, n in sorted(places):
                start = max(0, start)
                n = min(n, size - start)
                want = bytearray([background]) * n
                for off, data in marks.items():
                    lo, hi = max(off, start), min(off + len(data), start + n)
                    if lo < hi:
                        want[lo - start:hi - start] = data[lo - off:hi - off]
                f.seek(start)
                got = f.read(n)
                if got != want:
                    i = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), len(got))
                    self.fail(f"{name}: byte {start + i} differs (of {start}..{start + n})")

    def piped(self, prog, args, memory):
        """cat in.dcs | prog args, with this test's TMPDIR and budget."""
        env = self.env()
        env.pop("DCS_MEMORY", None)
        if memory is not None:
            env["DCS_MEMORY"] = str(memory)
        cmd = f'cat in.dcs | {shlex.join(LAUNCHER)} "$0" {args}'
        p = subprocess.run(["bash", "-c", cmd, prog], cwd=self.dir, env=env,
                           stdout=subprocess.PIPE, timeout=600)
        return p.stdout, p.returncode

    def test_split(self):
        rng = random.Random(321)
        spill_on_disk = file_system_type(self.spill) not in ("tmpfs", "ramfs")
        file_ways = [("held", None), ("past the budget", 0)]
        # A stream writes its length to disk once more, as the spill: only
        # the length with most edges comes piped.
        piped_ways = [("piped", None), ("piped past the budget", 0)]
        # input length, channel length (half(), in single precision), ways
        sizes = [
            (3 * GIB, 3 * GIB // 2, file_ways),
            # one pair past 2^32, and 5 bytes left over
            (4 * GIB + PAIR + 5, 2 * GIB + BLOCK, file_ways + piped_ways),
            (5 * GIB, 5 * GIB // 2, file_ways),
        ]
        for size, h, ways in sizes:
            self.assertEqual(h, half(size))
            pairs = size // PAIR
            # The first pair, those on either side of 2^31 and 2^32, the last.
            marked = sorted({p for p in (0, 2**31 // PAIR - 1, 2**31 // PAIR, 2**32 // PAIR - 1,
                                         2**32 // PAIR, pairs - 1) if p < pairs})
            marks = self.block_marks(rng, [p * PAIR + c for p in marked for c in (0, BLOCK)])
            if size % PAIR:
                marks[pairs * PAIR] = rand_bytes(rng, min(MARK, size % PAIR))  # never copied
            channels = [{}, {}]
            for o, d in marks.items():
                if o < pairs * PAIR:
                    channels[o % PAIR // BLOCK][o // PAIR * BLOCK + o % BLOCK] = d
            self.sparse("in.dcs", size, marks.items())
            try:
                for way, memory in ways:
                    with self.subTest(size=size, way=way):
                        if QEMU_MAPS_BELOW_4G and size > 4 * GIB:
                            self.skipTest("qemu-user maps a 32-bit guest's file offsets "
                                          "modulo 4 GiB (Debian 12's qemu 7.2): an input read "
                                          "in mapped windows past 4 GiB cannot be checked here")
                        self.split_row(size, h, way, memory, channels, spill_on_disk)
            finally:
                self.remove("in.dcs")

    def split_row(self, size, h, way, memory, channels, spill_on_disk):
        try:
            if way.startswith("piped"):
                if WINDOWS:
                    self.skipTest("Windows programs have no /dev/stdin pipes")
                if not spill_on_disk:
                    self.skipTest("TMPDIR is in memory (tmpfs): a stream spilled there "
                                  "would fill it")
                self.need((self.dir, 2 * h), (self.spill, size))
                res = self.piped(PARLOW, "/dev/stdin l.dcs r.dcs", memory)
                if PORTABLE and memory == 0:
                    # Standard C++ has no unnamed temporary file to spill to.
                    self.assertEqual(res, (M_ALLOC, 1))
                    self.assertEqual(self.listing(), ["in.dcs"])
                    return
            else:
                self.need((self.dir, 2 * h))
                r = self.parlow("in.dcs", "l.dcs", "r.dcs", memory=memory)
                res = (r.out, r.rc)
            self.assertEqual(res, (PARLOW_DONE, 0))
            self.assertEqual(self.listing(), ["in.dcs", "l.dcs", "r.dcs"])
            self.assertSampled("l.dcs", h, 0, channels[0])
            self.assertSampled("r.dcs", h, 0, channels[1])
        finally:
            self.remove("l.dcs", "r.dcs")

    def test_join(self):
        rng = random.Random(322)
        size = 4 * GIB + 5  # left and right channel length
        blocks = size // BLOCK
        n = -(-2 * size // BLOCK) * BLOCK  # 2^33 + one block of fill
        # Channel blocks on either side of 2^30 and 2^31 (their output
        # offsets those of 2^31 and 2^32), the first and the last whole.
        marked = sorted({0, 2**30 // BLOCK - 1, 2**30 // BLOCK, 2**31 // BLOCK - 1,
                         2**31 // BLOCK, blocks - 1})
        lm = self.block_marks(rng, [b * BLOCK for b in marked])
        rm = self.block_marks(rng, [b * BLOCK for b in marked])
        lm[blocks * BLOCK] = rand_bytes(rng, size % BLOCK)  # past the whole blocks
        rm[blocks * BLOCK] = rand_bytes(rng, size % BLOCK)
        out = {}
        for c, marks in ((0, lm), (1, rm)):
            for o, d in marks.items():
                if o < blocks * BLOCK:
                    out[o // BLOCK * PAIR + c * BLOCK + o % BLOCK] = d
        # The fill after the pairs, read in whole.
        out[blocks * PAIR] = bytes([FILL]) * (n - blocks * PAIR)
        self.sparse("l.dcs", size, lm.items())
        self.sparse("r.dcs", size, rm.items())
        for way, memory in (("held", None), ("past the budget", 0)):
            with self.subTest(way=way):
                try:
                    self.need((self.dir, n))
                    res = self.kestry("l.dcs", "r.dcs", "o.dcs", memory=memory)
                    self.assertEqual((res.out, res.rc), (KESTRY_DONE, 0))
                    self.assertEqual(self.listing(), ["l.dcs", "o.dcs", "r.dcs"])
                    self.assertSampled("o.dcs", n, 0, out)
                finally:
                    self.remove("o.dcs")


if __name__ == "__main__":
    main()
