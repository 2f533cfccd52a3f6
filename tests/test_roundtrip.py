"""Split then join, over many seeded random lengths and contents.

Every whole pair must come back at its own offset, and a stream made of
whole pairs must come back identical. ROUNDTRIP_CASES sets the count.
"""
import concurrent.futures
import os
import random
import tempfile

from harness import (BLOCK, KESTRY, KESTRY_DONE, PAIR, PARLOW, PARLOW_DONE, SLOW_TESTS, Case, half,
                     join_model, main, rand_bytes, run, split_model)

CASES = int(os.environ.get("ROUNDTRIP_CASES", "10000" if SLOW_TESTS else "300"))
EDGES = (0, 1, 2, BLOCK // 2, BLOCK // 2 + 1, BLOCK - 1, BLOCK, BLOCK + 1, PAIR - 1)


def length(rng):
    """Near a block or pair boundary mostly, anywhere sometimes."""
    if rng.random() < 0.2:
        return rng.randrange(0, 12 * PAIR)
    return max(0, rng.randrange(0, 8) * PAIR + rng.choice(EDGES) + rng.randrange(-2, 3))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def one(seed):
    rng = random.Random(seed)
    size = length(rng)
    data = rand_bytes(rng, size)
    with tempfile.TemporaryDirectory(prefix="dcs-rt-") as d:
        p = lambda n: os.path.join(d, n)
        with open(p("in"), "wb") as f:
            f.write(data)
        a = run(PARLOW, "in", "l", "r", cwd=d)
        if (a.out, a.rc) != (PARLOW_DONE, 0):
            return f"seed {seed} size {size}: parlow {a}"
        left, right = (read(p(n)) for n in "lr")
        if (left, right) != split_model(data, half(size)):
            return f"seed {seed} size {size}: channel files differ"
        b = run(KESTRY, "l", "r", "o", cwd=d)
        if (b.out, b.rc) != (KESTRY_DONE, 0):
            return f"seed {seed} size {size}: kestry {b}"
        out = read(p("o"))
    whole = size // PAIR * PAIR
    if out[:whole] != data[:whole]:
        return f"seed {seed} size {size}: a whole pair did not come back"
    if out != join_model(left, right):
        return f"seed {seed} size {size}: joined file differs"
    if size % PAIR == 0 and out != data:
        return f"seed {seed} size {size}: not identical"
    return None


class RoundTrip(Case):
    def test_random(self):
        with concurrent.futures.ProcessPoolExecutor() as ex:
            bad = [r for r in ex.map(one, range(CASES), chunksize=50) if r]
        self.assertEqual(bad[:10], [])
        print(f"{CASES} round trips")


if __name__ == "__main__":
    main()
