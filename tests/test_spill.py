"""Streams that outgrow the memory budget move to an unnamed temporary file
in TMPDIR and are split or joined from there, byte for byte as if held;
where that file cannot be made or cannot hold the stream, the run fails
with the input's allocation message, touches no output and leaves nothing
in TMPDIR (the harness checks that after every test). The plain standard
C++ build makes no such files and refuses those streams."""
import os
import random
import subprocess
import unittest

from harness import (BLOCK, KESTRY_DONE, NL, PARLOW_DONE, PORTABLE, WINDOWS, Case, half,
                     join_model, main, rand_bytes, split_model)

OLD = b"an older file"
MIB = 1 << 20
M_ALLOC = b"Error allocating memory." + NL
M_LEFT = b"Error alocating buffer for left channel file." + NL
M_RIGHT = b"Error alocating buffer for right channel file." + NL
M_READ_RIGHT = b"Error reading right channel file." + NL

rng = random.Random(101)
STREAM = rand_bytes(rng, 3 * MIB + 12345)  # odd, and three times the budget below
SLEFT, SRIGHT = split_model(STREAM, half(len(STREAM)))
CL, CR = rand_bytes(rng, 2 * MIB + 7), rand_bytes(rng, 2 * MIB + 5000)
JOINED = join_model(CL, CR)
# After a pipeline: a stream that the program stopped reading cut its
# writer off (status 141, SIGPIPE) before its end; the program's status.
EARLY = '; s=("${PIPESTATUS[@]}"); [ "${s[0]}" = 141 ] || echo "read to its end"; exit "${s[1]}"'


@unittest.skipIf(WINDOWS, "the streams are POSIX pipes")
class Spill(Case):
    def setUp(self):
        super().setUp()
        self.put("s.dcs", STREAM)
        self.put("cl.dcs", CL)
        self.put("cr.dcs", CR)
        self.put("o.dcs", OLD)

    def test_streams_as_if_held(self):
        untouched = {"l.dcs": None, "r.dcs": None, "o.dcs": OLD}
        # name, command, stdout, files afterwards; stdout in the plain build,
        # which refuses the first stream past the budget
        rows = [
            ("parlow, a pipe", 'cat s.dcs | "$0" /dev/stdin l.dcs r.dcs', PARLOW_DONE,
             {"l.dcs": SLEFT, "r.dcs": SRIGHT}, M_ALLOC),
            ("parlow, a process substitution", '"$0" <(cat s.dcs) l.dcs r.dcs', PARLOW_DONE,
             {"l.dcs": SLEFT, "r.dcs": SRIGHT}, M_ALLOC),
            ("kestry, the left a pipe", 'cat cl.dcs | "$1" /dev/stdin cr.dcs o.dcs', KESTRY_DONE,
             {"o.dcs": JOINED}, M_LEFT),
            ("kestry, both pipes", 'cat cl.dcs | "$1" /dev/stdin <(cat cr.dcs) o.dcs',
             KESTRY_DONE, {"o.dcs": JOINED}, M_LEFT),
            ("kestry, the left a file past the budget, the right a pipe",
             '"$1" cl.dcs <(cat cr.dcs) o.dcs', KESTRY_DONE, {"o.dcs": JOINED}, M_RIGHT),
            ("kestry, the right pipe shorter than the left",
             'cat cl.dcs | "$1" /dev/stdin <(head -c 2097150 cr.dcs) o.dcs', M_READ_RIGHT,
             untouched, M_LEFT),
            ("kestry, the output names the right input",
             'cat cl.dcs | "$1" /dev/stdin o.dcs o.dcs', M_LEFT, untouched, M_LEFT),
            # Refused at once: a stream of 1 GiB is not copied first.
            ("kestry, the output names the right input, a long stream",
             'head -c 1G /dev/zero | "$1" /dev/stdin o.dcs o.dcs' + EARLY, M_LEFT, untouched,
             M_LEFT),
        ]
        for name, cmd, out, want, plain in rows:
            with self.subTest(name):
                self.remove("l.dcs", "r.dcs")
                self.put("o.dcs", OLD)
                if PORTABLE:
                    out, want = plain, untouched
                done = out in (PARLOW_DONE, KESTRY_DONE)
                self.assertEqual(self.shell(cmd, DCS_MEMORY="1M"), (out, 0 if done else 1))
                self.assertFiles(want)

    def no_room(self, tmpdir):
        """Each program's streams where the temporary file cannot hold them:
        long ones, and ones as good as endless here (1 GiB of zeros), which
        must end the run as soon as it is full, before the stream ends."""
        rows = [
            ('cat s.dcs | "$0" /dev/stdin l.dcs r.dcs', M_ALLOC),
            ('head -c 1G /dev/zero | "$0" /dev/stdin l.dcs r.dcs' + EARLY, M_ALLOC),
            ('head -c 1G /dev/zero | "$1" /dev/stdin cr.dcs o.dcs' + EARLY, M_LEFT),
            ('"$1" s.dcs <(cat /dev/zero) o.dcs', M_RIGHT),
        ]
        for cmd, out in rows:
            with self.subTest(cmd, tmpdir=tmpdir):
                self.assertEqual(self.shell(cmd, DCS_MEMORY="1M", TMPDIR=tmpdir), (out, 1))
                self.assertFiles({"l.dcs": None, "r.dcs": None, "o.dcs": OLD})
                if os.path.isdir(tmpdir):
                    self.assertEqual(os.listdir(tmpdir), [])

    def test_no_such_folder(self):
        self.no_room(self.path("none"))

    @unittest.skipIf(PORTABLE, "the plain build makes no temporary files")
    def test_file_size_limit(self):
        # 1 MiB of file at most (ulimit -f counts 1024-byte blocks).
        for cmd, out in (('cat s.dcs | (ulimit -f 1024; exec "$0" /dev/stdin l.dcs r.dcs)',
                          M_ALLOC),
                         ('head -c 1G /dev/zero | (ulimit -f 1024; exec "$1" /dev/stdin cr.dcs o.dcs)',
                          M_LEFT)):
            with self.subTest(cmd):
                self.assertEqual(self.shell(cmd, DCS_MEMORY="1M"), (out, 1))
                self.assertFiles({"l.dcs": None, "r.dcs": None, "o.dcs": OLD})

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "mounting needs root")
    def test_full_file_system(self):
        mnt = self.path("small")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        try:
            self.no_room(mnt)
        finally:
            subprocess.run(["umount", mnt])


if __name__ == "__main__":
    main()
