"""Streams of 2 GiB and more, as sparse files with a few marked blocks.

Every byte of each output is compared: zero (or fill) everywhere but where
a mark must land.
"""
import random

from harness import (BLOCK, FILL, KESTRY_DONE, PAIR, PARLOW_DONE, Case, half,
                     main, rand_bytes)

CHUNK = 64 << 20


class Large(Case):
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


if __name__ == "__main__":
    main()
