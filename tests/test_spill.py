"""Streams that outgrow the memory budget move to an unnamed temporary file
in TMPDIR and are split or joined from there, byte for byte as if held;
where that file cannot be made or cannot hold the stream, the run fails
with the input's allocation message, touches no output and leaves nothing
in TMPDIR (the harness checks that after every test). The plain standard
C++ build makes no such files and refuses those streams."""
import os
import random
import shutil
import subprocess
import unittest

from harness import (KESTRY_DONE, LINUX, M_ALLOC, M_ALLOC_LEFT, M_ALLOC_RIGHT, M_READ_RIGHT, MIB,
                     OLD, PARLOW_DONE, PORTABLE, STREAM, STREAM_LEFT, STREAM_RIGHT, WINDOWS, Case,
                     Row, join_model, main, rand_bytes)

rng = random.Random(101)
# Channel files past half the budget below.
LONG_LEFT, LONG_RIGHT = rand_bytes(rng, 2 * MIB + 7), rand_bytes(rng, 2 * MIB + 5000)
LONG_JOINED = join_model(LONG_LEFT, LONG_RIGHT)
BUDGET = {"memory": "1M"}
# After a pipeline: a stream that the program stopped reading cut its
# writer off (status 141, SIGPIPE) before its end; the program's status.
EARLY = '; s=("${PIPESTATUS[@]}"); [ "${s[0]}" = 141 ] || echo "read to its end"; exit "${s[1]}"'


@unittest.skipIf(WINDOWS, "the streams are POSIX pipes")
class Spill(Case):
    def setUp(self):
        super().setUp()
        self.put("s.dcs", STREAM)
        self.put("cl.dcs", LONG_LEFT)
        self.put("cr.dcs", LONG_RIGHT)
        self.put("o.dcs", OLD)

    def test_streams_as_if_held(self):
        untouched = {"l.dcs": None, "r.dcs": None, "o.dcs": OLD}
        split = {"l.dcs": STREAM_LEFT, "r.dcs": STREAM_RIGHT}
        joined = {"o.dcs": LONG_JOINED}

        def reset():
            self.remove("l.dcs", "r.dcs")
            self.put("o.dcs", OLD)
        # The plain build refuses the first stream past the budget.
        self.check([
            Row("a pipe", "parlow", 'cat s.dcs | "$0" /dev/stdin l.dcs r.dcs', PARLOW_DONE,
                files=split, options=BUDGET, plain={"stdout": M_ALLOC, "files": untouched}),
            Row("a process substitution", "parlow", '"$0" <(cat s.dcs) l.dcs r.dcs', PARLOW_DONE,
                files=split, options=BUDGET, plain={"stdout": M_ALLOC, "files": untouched}),
            Row("the left a pipe", "kestry", 'cat cl.dcs | "$1" /dev/stdin cr.dcs o.dcs',
                KESTRY_DONE, files=joined, options=BUDGET,
                plain={"stdout": M_ALLOC_LEFT, "files": untouched}),
            Row("both pipes", "kestry", 'cat cl.dcs | "$1" /dev/stdin <(cat cr.dcs) o.dcs',
                KESTRY_DONE, files=joined, options=BUDGET,
                plain={"stdout": M_ALLOC_LEFT, "files": untouched}),
            Row("the left a file past the budget, the right a pipe", "kestry",
                '"$1" cl.dcs <(cat cr.dcs) o.dcs', KESTRY_DONE, files=joined, options=BUDGET,
                plain={"stdout": M_ALLOC_RIGHT, "files": untouched}),
            Row("the right pipe shorter than the left", "kestry",
                'cat cl.dcs | "$1" /dev/stdin <(head -c 2097150 cr.dcs) o.dcs', M_READ_RIGHT,
                files=untouched, options=BUDGET, plain={"stdout": M_ALLOC_LEFT}),
            Row("the output names the right input", "kestry",
                'cat cl.dcs | "$1" /dev/stdin o.dcs o.dcs', M_ALLOC_LEFT, files=untouched,
                options=BUDGET),
            # Refused at once: a stream of 1 GiB is not copied first.
            Row("the output names the right input, a long stream", "kestry",
                'head -c 1G /dev/zero | "$1" /dev/stdin o.dcs o.dcs' + EARLY, M_ALLOC_LEFT,
                files=untouched, options=BUDGET),
        ], reset)

    def no_room(self, tmpdir):
        """Each program's streams where the temporary file cannot hold them:
        long ones, and ones as good as endless here (1 GiB of zeros), which
        must end the run as soon as it is full, before the stream ends."""
        untouched = {"l.dcs": None, "r.dcs": None, "o.dcs": OLD}
        opts = {**BUDGET, "tmpdir": tmpdir}

        def empty():
            if os.path.isdir(tmpdir):
                self.assertEqual(os.listdir(tmpdir), [], "a temporary file was left behind")
        self.check([
            Row(f"a long stream, TMPDIR {tmpdir}", "parlow",
                'cat s.dcs | "$0" /dev/stdin l.dcs r.dcs', M_ALLOC, files=untouched, options=opts),
            Row(f"an endless stream, TMPDIR {tmpdir}", "parlow",
                'head -c 1G /dev/zero | "$0" /dev/stdin l.dcs r.dcs' + EARLY, M_ALLOC,
                files=untouched, options=opts),
            Row(f"an endless left stream, TMPDIR {tmpdir}", "kestry",
                'head -c 1G /dev/zero | "$1" /dev/stdin cr.dcs o.dcs' + EARLY, M_ALLOC_LEFT,
                files=untouched, options=opts),
            Row(f"an endless right stream after a left file past the budget, TMPDIR {tmpdir}",
                "kestry", '"$1" s.dcs <(cat /dev/zero) o.dcs', M_ALLOC_RIGHT, files=untouched,
                options=opts, posix={"stdout": M_ALLOC_LEFT}),
        ], after=empty)

    def test_no_such_folder(self):
        self.no_room(self.path("none"))

    @unittest.skipIf(PORTABLE, "the plain build makes no temporary files")
    def test_file_size_limit(self):
        # 1 MiB of file at most (ulimit -f counts 1024-byte blocks).
        untouched = {"l.dcs": None, "r.dcs": None, "o.dcs": OLD}
        self.check([
            Row("a long stream", "parlow",
                'cat s.dcs | (ulimit -f 1024; exec "$0" /dev/stdin l.dcs r.dcs)', M_ALLOC,
                files=untouched, options=BUDGET),
            Row("an endless left stream", "kestry",
                'head -c 1G /dev/zero | (ulimit -f 1024; exec "$1" /dev/stdin cr.dcs o.dcs)',
                M_ALLOC_LEFT, files=untouched, options=BUDGET),
        ])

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

    @unittest.skipIf(PORTABLE, "the plain build makes no temporary files")
    @unittest.skipUnless(LINUX and hasattr(os, "geteuid") and os.geteuid() == 0,
                         "a mount namespace of its own needs Linux and root")
    def test_tmp_in_memory(self):
        # /tmp a tmpfs of 1 MiB, in a mount namespace of the test's own,
        # too small for any stream here: with TMPDIR unset or empty the
        # temporary file goes to /var/tmp, on a disk; TMPDIR=/tmp is obeyed.
        if shutil.which("unshare") is None:
            self.skipTest("no unshare here (Debian's util-linux)")
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("unshare cannot make a mount namespace here")
        kind = subprocess.run(["stat", "-f", "-c", "%T", "/var/tmp"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        if kind.returncode != 0 or kind.stdout.strip() in (b"tmpfs", b"ramfs"):
            self.skipTest("/var/tmp here is no folder on a disk")
        # The mount hides whatever is under /tmp, but for the working folder,
        # which stays reachable by relative names: the programs are copied
        # there, since a build under /tmp would be hidden too.
        shutil.copy(os.environ["PARLOW"], self.path("parlow"))
        shutil.copy(os.environ["KESTRY"], self.path("kestry"))

        def inside(tmpdir, line):
            env = {"unset": "env -u TMPDIR", "empty": "env TMPDIR=", "/tmp": "env TMPDIR=/tmp"}
            return ("exec unshare -m --propagation private bash -c 'mount -t tmpfs -o size=1m "
                    f"tmpfs /tmp && {line.replace('ENV', env[tmpdir])}'")
        untouched = {"l.dcs": None, "r.dcs": None, "o.dcs": OLD}
        split = {"l.dcs": STREAM_LEFT, "r.dcs": STREAM_RIGHT}
        joined = {"o.dcs": LONG_JOINED}
        parlow = "cat s.dcs | ENV ./parlow /dev/stdin l.dcs r.dcs"
        kestry = "cat cl.dcs | ENV ./kestry /dev/stdin cr.dcs o.dcs"

        def reset():
            self.remove("l.dcs", "r.dcs")
            self.put("o.dcs", OLD)
        self.check([
            Row("/tmp a tmpfs, TMPDIR unset", "parlow", inside("unset", parlow), PARLOW_DONE,
                files=split, options=BUDGET),
            Row("/tmp a tmpfs, TMPDIR empty", "parlow", inside("empty", parlow), PARLOW_DONE,
                files=split, options=BUDGET),
            Row("/tmp a tmpfs, TMPDIR unset", "kestry", inside("unset", kestry), KESTRY_DONE,
                files=joined, options=BUDGET),
            Row("/tmp a tmpfs, TMPDIR=/tmp", "parlow", inside("/tmp", parlow), M_ALLOC,
                files=untouched, options=BUDGET),
            Row("/tmp a tmpfs, TMPDIR=/tmp", "kestry", inside("/tmp", kestry), M_ALLOC_LEFT,
                files=untouched, options=BUDGET),
        ], reset)
        self.remove("parlow", "kestry")


if __name__ == "__main__":
    main()
