"""Failures that no file-system trick reaches, made by failing one call.

Each row names the call to fail in the build that uses the platform calls
and in the plain standard C++ build (None: that build makes no such call),
the line and status expected, and what every path must then hold. The
log of calls made shows that the call aimed at was really reached.
"""
import os
import random

from harness import (BLOCK, KESTRY_DONE, NL, PAIR, PARLOW_DONE, PORTABLE, Case,
                     faults, half, join_model, main, rand_bytes, split_model)

OLD = b"an older file"
STREAM = 3 << 20  # read from a pipe: more than the first chunk, so it grows

rng = random.Random(21)
DATA = rand_bytes(rng, 2 * PAIR + 5)
LEFT, RIGHT = split_model(DATA, half(len(DATA)))
H = len(LEFT)
SDATA = rand_bytes(rng, STREAM)
SLEFT, SRIGHT = split_model(SDATA, half(STREAM))
CL, CR = rand_bytes(rng, 2 * BLOCK + 1), rand_bytes(rng, 2 * BLOCK + 4)
JOINED = join_model(CL, CR)

M_ALLOC = b"Error allocating memory."
M_READ = b"Error copying file to memory?"

# name, (posix fault, portable fault), stdout, {path: bytes or None}
PARLOW = [
    # A file within the budget is held in the page cache: mapped, then
    # read in. Where that cannot be, in a buffer; where no buffer can be
    # had either, the blocks are read as they are written.
    ("input cannot be read in", ("madvise:1:fail", "fread:1:fail"), M_READ, {"l": OLD, "r": None}),
    ("no mapping: a buffer", ("mmap:1:fail", None), PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ("no reading in: a buffer", ("madvise:1:einval", None), PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ("no mapping, no buffer", ("mmap:1:fail,mmap:2:fail", None), PARLOW_DONE,
     {"l": LEFT, "r": RIGHT}),
    ("buffer read fails", ("mmap:1:fail,read:1:fail", None), M_READ, {"l": OLD, "r": None}),
    ("input ends early", ("mmap:1:fail,read:1:eof", "fread:1:eof"), M_READ,
     {"l": OLD, "r": None}),
    ("input grows after it was measured", ("mmap:1:fail,read:1:grow", "fread:1:grow"),
     PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ("short reads go on", ("mmap:1:fail,read:1:short", "fread:1:short"), PARLOW_DONE,
     {"l": LEFT, "r": RIGHT}),
    # Cut down to one block by someone else once read in: the write stops
    # at the block that is gone, and that is a read failure.
    ("input cut short during the left write", ("writev:1:cut", None), M_READ,
     {"l": LEFT[:BLOCK], "r": b""}),
    ("input cut short during the right write", ("writev:2:cut", None), M_READ,
     {"l": LEFT, "r": b""}),
    ("left open fails", ("fopen:2:fail", "fopen:2:fail"),
     b"Error creating left channel file.", {"l": OLD, "r": None}),
    ("right open fails", ("fopen:3:fail", "fopen:3:fail"),
     b"Error creating right channel file.", {"l": b"", "r": None}),
    ("left write fails", ("writev:1:fail", "fwrite:1:fail"),
     b"Error during the write of left channel file.", {"l": b"", "r": b""}),
    ("left write fails part way", ("writev:1:short,writev:2:fail", None),
     b"Error during the write of left channel file.", {"l": LEFT[:H // 2], "r": b""}),
    ("left flush fails", (None, "fflush:1:fail"),
     b"Error during the write of left channel file.", {"r": b""}),
    ("short writes go on", ("writev:1:short,writev:3:short", None), PARLOW_DONE,
     {"l": LEFT, "r": RIGHT}),
    ("right write fails", ("writev:2:fail", "fwrite:4:fail"),
     b"Error during the write of right channel file.", {"l": LEFT, "r": b""}),
    ("left close fails", ("fclose:2:fail", "fclose:2:fail"),
     b"Error closing left channel file.", {"l": LEFT, "r": RIGHT}),
    ("right close fails", ("fclose:3:fail", "fclose:3:fail"),
     b"Error closing right channel file.", {"l": LEFT, "r": RIGHT}),
    ("input close is not checked", ("fclose:1:fail", "fclose:1:fail"), PARLOW_DONE,
     {"l": LEFT, "r": RIGHT}),
]

# A stream whose buffer cannot grow goes to an unnamed temporary file, by
# splice from the pipe, and is split from there.
PARLOW_STREAM = [
    ("stream read fails", ("read:3:fail", "fread:3:fail"), M_READ, {"l": OLD, "r": None}),
    ("buffer cannot grow: a temporary file", ("mremap:1:fail", None), PARLOW_DONE,
     {"l": SLEFT, "r": SRIGHT}),
    ("no temporary file can be made", ("mremap:1:fail,tmpfile:1:fail", None), M_ALLOC,
     {"l": OLD, "r": None}),
    ("no unnamed files there: a name, taken away at once", ("mremap:1:fail,tmpfile:1:einval",
                                                           None), PARLOW_DONE,
     {"l": SLEFT, "r": SRIGHT}),
    ("the temporary file takes no more", ("mremap:1:fail,splice:1:fail", None), M_ALLOC,
     {"l": OLD, "r": None}),
    ("no splice from the stream", ("mremap:1:fail,splice:1:einval", None), PARLOW_DONE,
     {"l": SLEFT, "r": SRIGHT}),
]

KESTRY = [
    ("left not mapped: a buffer", ("mmap:1:fail", None), KESTRY_DONE, {"o": JOINED}),
    ("right not mapped: a buffer", ("mmap:2:fail", None), KESTRY_DONE, {"o": JOINED}),
    ("no reading in: buffers", ("madvise:1:einval,madvise:2:einval", None), KESTRY_DONE,
     {"o": JOINED}),
    ("left neither mapped nor buffered", ("mmap:1:fail,mmap:2:fail", None), KESTRY_DONE,
     {"o": JOINED}),
    ("right neither mapped nor buffered", ("mmap:2:fail,mmap:3:fail", None),
     b"Error alocating buffer for right channel file.", {"o": OLD}),
    ("left cannot be read in", ("madvise:1:fail", "fread:1:fail"),
     b"Error reading left channel file.", {"o": OLD}),
    ("right cannot be read in", ("madvise:2:fail", "fread:2:fail"),
     b"Error reading right channel file.", {"o": OLD}),
    ("left buffer read fails", ("mmap:1:fail,read:1:fail", None),
     b"Error reading left channel file.", {"o": OLD}),
    ("left ends early", ("mmap:1:fail,read:1:eof", "fread:1:eof"),
     b"Error reading left channel file.", {"o": OLD}),
    ("left grows after it was measured", ("mmap:1:fail,read:1:grow", "fread:1:grow"),
     KESTRY_DONE, {"o": JOINED}),
    ("right buffer read fails", ("mmap:2:fail,read:1:fail", None),
     b"Error reading right channel file.", {"o": OLD}),
    ("right ends early", ("mmap:2:fail,read:1:eof", "fread:2:eof"),
     b"Error reading right channel file.", {"o": OLD}),
    ("short reads go on", ("mmap:1:fail,mmap:3:fail,read:1:short,read:3:short",
                           "fread:1:short,fread:3:short"), KESTRY_DONE, {"o": JOINED}),
    ("right cut short during the write", ("writev:1:cut", None),
     b"Error reading right channel file.", {"o": JOINED[:3 * BLOCK]}),
    ("left open fails", ("fopen:1:fail", "fopen:1:fail"), b"Error opening left channel file.", {"o": OLD}),
    ("right open fails", ("fopen:2:fail", "fopen:2:fail"), b"Error opening right channel file.", {"o": OLD}),
    ("output open fails", ("fopen:3:fail", "fopen:3:fail"), b"Erro creating output file.", {"o": OLD}),
    ("output write fails", ("writev:1:fail", "fwrite:1:fail"), b"Error writing on output file.", {"o": b""}),
    ("output write fails part way", ("writev:1:short,writev:2:fail", None),
     b"Error writing on output file.", {"o": JOINED[:len(JOINED) // 2]}),
    ("output flush fails", (None, "fflush:1:fail"), b"Error writing on output file.", {}),
    ("short writes go on", ("writev:1:short", None), KESTRY_DONE, {"o": JOINED}),
    ("output close fails", ("fclose:3:fail", "fclose:3:fail"), b"Error closing output file.", {"o": JOINED}),
    ("input closes are not checked", ("fclose:1:fail,fclose:2:fail", "fclose:1:fail,fclose:2:fail"),
     KESTRY_DONE, {"o": JOINED}),
]

# Splice calls go in and out; with 2 pairs each channel is two in, then one
# out. The plain build reads each block with fread.
PARLOW_DIRECT = [
    ("left block 1 read fails", ("splice:2:fail", "fread:2:fail"), M_READ,
     {"l": LEFT[:BLOCK], "r": b""}),
    ("left block 0 read fails", ("splice:1:fail", "fread:1:fail"), M_READ, {"l": b"", "r": b""}),
    ("right block 1 ends early", ("splice:5:eof", "fread:4:eof"), M_READ,
     {"l": LEFT, "r": RIGHT[:BLOCK]}),
    ("short reads go on", ("splice:1:short,splice:5:short", None), PARLOW_DONE,
     {"l": LEFT, "r": RIGHT}),
    ("no splice from the input", ("splice:1:einval", None), PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ("no splice to the output", ("splice:3:einval", None), PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ("no room left in the pipe", ("splice:2:again", None), PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ("read without splice fails", ("splice:1:einval,pread:2:fail", None), M_READ,
     {"l": LEFT[:BLOCK], "r": b""}),
    ("left write fails", ("splice:3:fail", "fwrite:1:fail"),
     b"Error during the write of left channel file.", {"l": b"", "r": b""}),
    ("right write fails", ("splice:6:fail", "fwrite:3:fail"),
     b"Error during the write of right channel file.", {"l": LEFT, "r": b""}),
]

# Blocks come left 0, right 0, left 1, right 1, then one splice out.
KESTRY_DIRECT = [
    ("left block 1 read fails", ("splice:3:fail", "fread:3:fail"),
     b"Error reading left channel file.", {"o": JOINED[:2 * BLOCK]}),
    ("right block 1 read fails", ("splice:4:fail", "fread:4:fail"),
     b"Error reading right channel file.", {"o": JOINED[:3 * BLOCK]}),
    ("right block 0 ends early", ("splice:2:eof", "fread:2:eof"),
     b"Error reading right channel file.", {"o": JOINED[:BLOCK]}),
    ("write fails", ("splice:5:fail", "fwrite:1:fail"), b"Error writing on output file.",
     {"o": b""}),
]

KESTRY_STREAM = [
    ("left stream cannot grow: a temporary file", ("mremap:1:fail", None), KESTRY_DONE,
     {"o": join_model(SDATA, SDATA)}),
    ("no temporary file for the left", ("mremap:1:fail,tmpfile:1:fail", None),
     b"Error alocating buffer for left channel file.", {"o": OLD}),
    ("right neither mapped nor buffered after a stream", ("mmap:2:fail,mmap:3:fail", None),
     b"Error alocating buffer for right channel file.", {"o": OLD}),
    ("left stream read fails", ("read:3:fail", "fread:3:fail"), b"Error reading left channel file.", {"o": OLD}),
]


@faults
class Faults(Case):
    def table(self, rows, prog, args, files, stdin=None):
        for name, specs, out, want in rows:
            spec = specs[1] if PORTABLE else specs[0]
            if spec is None:
                continue
            with self.subTest(name, fault=spec):
                for f, data in files.items():
                    self.put(f, data)
                self.remove(*(f for f in ("l", "r", "o") if f not in files))
                res, calls = self.calls(prog, *args, fault=spec, stdin=stdin)
                done = out in (PARLOW_DONE, KESTRY_DONE)
                self.assertRun(res, out if done else out + NL, 0 if done else 1)
                self.assertFiles(want)
                for item in spec.split(","):
                    call, nth, _ = item.split(":")
                    self.assertIn(f"{call} {nth}", calls, "the failed call was never made")

    def test_parlow(self):
        self.table(PARLOW, self.parlow, ("in", "l", "r"), {"in": DATA, "l": OLD})

    def test_parlow_stream(self):
        self.table(PARLOW_STREAM, self.parlow, ("/dev/stdin", "l", "r"), {"l": OLD}, SDATA)

    def test_kestry(self):
        self.table(KESTRY, self.kestry, ("cl", "cr", "o"), {"cl": CL, "cr": CR, "o": OLD})

    def test_buffer_refused_when_an_output_names_an_input(self):
        # Then the input is neither mapped nor read as its name is
        # written: it must be held in a buffer.
        self.table([("input buffer refused", ("mmap:1:fail", None), M_ALLOC,
                     {"in": DATA, "l": OLD, "r": None})],
                   self.parlow, ("in", "l", "in"), {"in": DATA, "l": OLD})
        self.table([("left buffer refused", ("mmap:1:fail", None),
                     b"Error alocating buffer for left channel file.", {"cl": CL, "cr": CR})],
                   self.kestry, ("cl", "cr", "cl"), {"cl": CL, "cr": CR})
        # The left is mapped: the right's buffer is the second mapping.
        self.table([("right buffer refused", ("mmap:2:fail", None),
                     b"Error alocating buffer for right channel file.", {"cl": CL, "cr": CR})],
                   self.kestry, ("cl", "cr", "cr"), {"cl": CL, "cr": CR})

    def test_left_unreadable_right_missing(self):
        # The left's read comes first, whether it is mapped or buffered.
        rows = [("left cannot be read in", ("madvise:1:fail", "fread:1:fail"),
                 b"Error reading left channel file.", {"o": OLD})]
        self.table(rows, self.kestry, ("cl", "missing", "o"), {"cl": CL, "o": OLD})

    def test_kestry_left_cut_short(self):
        # A right stream is buffered: the left is the file mapped last.
        rows = [("left cut short during the write", ("writev:1:cut", None),
                 b"Error reading left channel file.", {"o": JOINED[:2 * BLOCK]})]
        self.table(rows, self.kestry, ("cl", "/dev/stdin", "o"), {"cl": CL, "o": OLD}, CR)

    def test_direct(self):
        # Past the memory budget, blocks go from the inputs to the outputs
        # as they are written: a read that fails leaves what got there.
        self.table(PARLOW_DIRECT, lambda *a, **k: self.parlow(*a, memory=0, **k),
                   ("in", "l", "r"), {"in": DATA, "l": OLD})
        self.table(KESTRY_DIRECT, lambda *a, **k: self.kestry(*a, memory=0, **k),
                   ("cl", "cr", "o"), {"cl": CL, "cr": CR, "o": OLD})

    def calls(self, prog, *args, fault="", stdin=None):
        """Runs prog with fault; its result and the calls it made, in
        order, as "call n" lines."""
        log = self.path("calls.log")
        if os.path.exists(log):
            os.remove(log)
        res = prog(*args, fault=fault, fault_log=log, input=stdin)
        with open(log) as f:
            return res, f.read().splitlines()

    def test_order_of_events(self):
        # parlow reads its input whole and closes it before it opens an
        # output; kestry has one file open at a time and opens its output
        # last. Both close stdout at the end.
        self.put("in", DATA)
        res, calls = self.calls(self.parlow, "in", "l", "r")
        calls = [c.split()[0] for c in calls]
        self.assertEqual(res.rc, 0)
        first_output = [i for i, c in enumerate(calls) if c == "fopen"][1]
        self.assertNotIn("read" if not PORTABLE else "fread", calls[first_output:])
        opens = [c for c in calls if c in ("fopen", "fclose")]
        self.assertEqual(opens, ["fopen", "fclose", "fopen", "fopen", "fclose", "fclose", "fclose"])
        self.put("cl", CL)
        self.put("cr", CR)
        res, calls = self.calls(self.kestry, "cl", "cr", "o")
        self.assertEqual(res.rc, 0)
        calls = [c.split()[0] for c in calls]
        opens = [c for c in calls if c in ("fopen", "fclose")]
        self.assertEqual(opens, ["fopen", "fclose"] * 3 + ["fclose"])

    def test_long_gather(self):
        # More blocks than one writev takes: a later batch cut short must
        # go on from where it stopped, and fail as a write if it fails.
        iov_max = os.sysconf("SC_IOV_MAX")
        data = rand_bytes(random.Random(22), (iov_max + 6) * PAIR + 5)
        left, right = split_model(data, half(len(data)))
        second = len(left) - iov_max * BLOCK  # what the second batch carries
        cut = left[:iov_max * BLOCK + second // 2]
        rows = [
            ("later batch cut short", ("writev:2:short", None), PARLOW_DONE, {"l": left, "r": right}),
            ("later batch cut short, then fails", ("writev:2:short,writev:3:fail", None),
             b"Error during the write of left channel file.", {"l": cut, "r": b""}),
        ]
        self.table(rows, self.parlow, ("in", "l", "r"), {"in": data})

    def test_kestry_stream(self):
        self.table(KESTRY_STREAM, self.kestry, ("/dev/stdin", "cr", "o"),
                   {"cr": SDATA, "o": OLD}, SDATA)


if __name__ == "__main__":
    main()
