"""Inputs within the budget are held whole before any output is opened:
a disk that fails part way through an input is the read failure of that
input's step, with every output path untouched; and the order of the
system calls shows that no output is opened before every input has been
read in."""
import os
import random
import re
import shutil
import subprocess
import time
import unittest

from harness import (EIOFS, ENGINE, KESTRY, KESTRY_DONE, M_READ, M_READ_LEFT, M_READ_RIGHT, OLD,
                     PAIR, PARLOW, PARLOW_DONE, PORTABLE, SANITIZED, WINDOWS, Case, Mounted, Row,
                     half, join_model, main, needs, rand_bytes, split_model)

rng = random.Random(91)
INPUT = rand_bytes(rng, 8 * PAIR + 5)
CH = rand_bytes(rng, len(INPUT))  # as long as INPUT: a right read reaches its end


@unittest.skipUnless(EIOFS and os.path.exists("/dev/fuse") and hasattr(os, "geteuid")
                     and os.geteuid() == 0, "needs the test file system, /dev/fuse and root")
class BadDisk(Mounted):
    """mnt/f holds the bytes of a file, but reads of [lo, hi) fail. Under
    wine the Windows programs read it through the Z: drive, and a held
    input's view is wine's own mapping: what is shown there is wine's
    behaviour."""

    def mount(self, data, lo, hi):
        self.put("backing", data)
        mnt = self.path("mnt")
        os.mkdir(mnt)
        fs = subprocess.Popen([EIOFS, self.path("backing"), str(lo), str(hi), mnt],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def unmount():
            subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
            fs.wait(timeout=30)
            fs.stderr.close()
        self.later(unmount)
        # Mounted once the file shows; the file system says why if it ends.
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(mnt, "f")):
            if fs.poll() is not None:
                self.skipTest("no FUSE mount: " + fs.stderr.read().decode().strip())
            if time.monotonic() > deadline:
                fs.kill()
                self.fail("the test file system did not mount")
            time.sleep(0.01)
        return "mnt/f"

    def test_read_error_in_the_middle(self):
        # A read of a byte in the seventh pair fails: the kernel reads 128 KiB
        # at a time at most, so the first half of the file reads.
        f = self.mount(INPUT, 6 * PAIR + 7, 6 * PAIR + 8)
        self.put("cl.dcs", CH)
        self.put("cr.dcs", CH)
        untouched = {"l.dcs": OLD, "r.dcs": None, "o.dcs": OLD}

        def reset():
            self.put("l.dcs", OLD)
            self.put("o.dcs", OLD)
            self.remove("r.dcs")
        self.check([
            Row("the input", "parlow", (f, "l.dcs", "r.dcs"), M_READ, files=untouched),
            Row("the left input", "kestry", (f, "cr.dcs", "o.dcs"), M_READ_LEFT, files=untouched),
            Row("the left input, the right one missing", "kestry", (f, "missing", "o.dcs"),
                M_READ_LEFT, files=untouched),
            Row("the right input", "kestry", ("cl.dcs", f, "o.dcs"), M_READ_RIGHT,
                files=untouched),
        ], reset)

    def test_good_file(self):
        # The same file system with no bad stretch: the runs succeed.
        f = self.mount(INPUT, 0, 0)
        self.assertRun(self.parlow(f, "l.dcs", "r.dcs"), PARLOW_DONE, 0)
        left, right = split_model(INPUT, half(len(INPUT)))
        self.assertFiles({"l.dcs": left, "r.dcs": right})
        self.assertRun(self.kestry(f, f, "o.dcs"), KESTRY_DONE, 0)
        self.assertFiles({"o.dcs": join_model(INPUT, INPUT)})


@needs("wine faults")
class MapRefused(Case):
    """A file within the budget is read through, then mapped; where wine's
    mmap of it fails, the file is read into a buffer instead, from its
    start, though the read-through has left its position at the end."""

    def test_read_again_from_the_start(self):
        self.put("in.dcs", INPUT)
        self.put("cl.dcs", CH)
        self.put("cr.dcs", CH)
        left, right = split_model(INPUT, half(len(INPUT)))
        for prog, args, mapped, out, made in (
                (PARLOW, ["in.dcs", "l.dcs", "r.dcs"], "in.dcs", PARLOW_DONE,
                 {"l.dcs": left, "r.dcs": right}),
                (KESTRY, ["cl.dcs", "cr.dcs", "o.dcs"], "cl.dcs", KESTRY_DONE,
                 {"o.dcs": join_model(CH, CH)}),
                (KESTRY, ["cl.dcs", "cr.dcs", "o.dcs"], "cr.dcs", KESTRY_DONE,
                 {"o.dcs": join_model(CH, CH)})):
            with self.subTest(os.path.basename(prog), mapped=mapped):
                self.remove(*made)
                self.assertRun(self.program(prog, *args, plan=f"map:{mapped}:fail"), out, 0)
                self.assertFiles(made)


@unittest.skipIf(WINDOWS or SANITIZED, "traced on the plain POSIX builds")
@unittest.skipUnless(shutil.which("strace"), "needs strace")
class Order(Case):
    def trace(self, prog, *args):
        log = self.path("trace")
        p = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e",
                            "trace=openat,open,read,readv,pread64,madvise,writev,write,mmap",
                            prog, *args], cwd=self.dir, stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        with open(log) as f:
            lines = [re.sub(r"^\d+ +", "", line) for line in f]
        # From the program's own first open of an argument on.
        first = next(i for i, line in enumerate(lines) if '"' + args[0] + '"' in line)
        return p, lines[first:]

    def check(self, lines, inputs, outputs):
        """Every input is read in, and its last read comes before the
        first output is opened."""
        opened = [i for i, line in enumerate(lines)
                  if any(f'"{o}"' in line for o in outputs) and "O_CREAT" in line]
        self.assertTrue(opened, "no output opened")
        before, after = lines[:opened[0]], lines[opened[0]:]
        populated = [line for line in before if "MADV_POPULATE_READ" in line and "= 0" in line]
        if PORTABLE or ENGINE == "posix":  # read into buffers, parlow's taken apart
            self.assertTrue(any(line.startswith(("read(", "readv(")) for line in before))
        else:
            self.assertEqual(len(populated), inputs, "".join(lines))
        for line in after:
            self.assertFalse(line.startswith(("read(", "readv(", "pread64(", "madvise(")) and
                             "MADV_HUGEPAGE" not in line, line)

    def test_parlow(self):
        self.put("in.dcs", INPUT)
        p, lines = self.trace(PARLOW, "in.dcs", "l.dcs", "r.dcs")
        self.assertEqual((p.stdout, p.returncode), (PARLOW_DONE, 0))
        self.check(lines, 1, ("l.dcs", "r.dcs"))

    def test_kestry(self):
        self.put("cl.dcs", CH)
        self.put("cr.dcs", CH)
        p, lines = self.trace(KESTRY, "cl.dcs", "cr.dcs", "o.dcs")
        self.assertEqual((p.stdout, p.returncode), (KESTRY_DONE, 0))
        self.check(lines, 2, ("o.dcs",))

    def test_input_named_by_an_output_is_buffered(self):
        # Mapped, it would change as its name is written: it is read into
        # a buffer instead.
        self.put("in.dcs", INPUT)
        p, lines = self.trace(PARLOW, "in.dcs", "l.dcs", "in.dcs")
        self.assertEqual((p.stdout, p.returncode), (PARLOW_DONE, 0))
        self.assertFalse(any("MADV_POPULATE_READ" in line for line in lines))
        left, right = split_model(INPUT, half(len(INPUT)))
        self.assertFiles({"l.dcs": left, "in.dcs": right})


if __name__ == "__main__":
    main()
