"""The README's example for many files, run as it stands on a folder of
generated recordings: every recording is split, and one that fails shows
in the status."""
import os
import random
import re
import subprocess
import unittest

from harness import PAIR, PARLOW, WINDOWS, Case, half, main, rand_bytes, split_model

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def example():
    """The shell block that follows the marker in the README."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<!-- run by tests/test_batch.py -->\s*```sh\n(.*?)```", text, re.S)
    return m.group(1)


@unittest.skipIf(WINDOWS, "the example is a POSIX shell pipeline")
class Batch(Case):
    def run_example(self):
        env = dict(os.environ, PATH=os.path.dirname(PARLOW) + os.pathsep + os.environ["PATH"])
        return subprocess.run(["bash", "-c", example()], cwd=self.dir, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def test_every_recording_split(self):
        rng = random.Random(61)
        os.makedirs(self.path("takes/take 2"))
        streams = {f"takes/{n}.dcs": rand_bytes(rng, rng.randrange(0, 9 * PAIR))
                   for n in ("a", "b", "take 2/c", "take 2/d e", "f")}
        for name, data in streams.items():
            self.put(name, data)
        p = self.run_example()
        self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout)
        self.assertIn(b"every recording split", p.stdout)
        for name, data in streams.items():
            left, right = split_model(data, half(len(data)))
            stem = name[:-len(".dcs")]
            self.assertFiles({stem + "-left.dcs": left, stem + "-right.dcs": right})

        # A left output that cannot be created: that recording fails, and says so.
        os.mkdir(self.path("takes/g-left.dcs"))
        self.put("takes/g.dcs", b"g" * PAIR)
        p = self.run_example()
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"parlow failed on takes/g.dcs", p.stderr)
        self.assertNotIn(b"every recording split", p.stdout)


if __name__ == "__main__":
    main()
