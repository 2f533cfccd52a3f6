"""Failures that no file-system trick reaches, made by the fault library.

Each row's plan (tests/fault.cpp) says which call on which file fails or
comes up short, and where in the file; the plain standard C++ build and
the POSIX engine may need a plan of their own, or make no such call at all. The row gives the
line and status expected and what every path must then hold, and the log
of the run shows that each item of the plan really acted.
"""
import dataclasses
import os
import random
import re

from harness import (BLOCK, CL, CR, DATA, JOINED, KESTRY_DONE, LEFT, M_ALLOC, M_ALLOC_LEFT,
                     M_ALLOC_RIGHT, M_CLOSE_LEFT, M_CLOSE_OUT, M_CLOSE_RIGHT, M_CREATE_LEFT,
                     M_CREATE_OUT, M_CREATE_RIGHT, M_OPEN_LEFT, M_OPEN_RIGHT, M_READ, M_READ_LEFT,
                     M_READ_RIGHT, M_WRITE_LEFT, M_WRITE_OUT, M_WRITE_RIGHT, OLD, PAIR,
                     PARLOW_DONE, RIGHT, SHARE, STREAM, STREAM_LEFT, STREAM_RIGHT, WIN, Case,
                     Row, faults, half, join_model, main, rand_bytes, split_model)

H = len(LEFT)
OUT = len(JOINED)
NONE = {"plan": None}  # the plain build makes no such call


def parlow(name, plan, out, files, args=("in", "l", "r"), **kw):
    return Row(name, "parlow", args, out, files=files, plan=plan, **kw)


def kestry(name, plan, out, files, args=("cl", "cr", "o"), **kw):
    return Row(name, "kestry", args, out, files=files, plan=plan, **kw)


def plain(plan):
    return {"plan": plan}


# The POSIX engine takes no lease: it reads every input into a buffer, an
# anonymous mapping that grows by a new one, or past the budget copies it
# to a temporary file first, as a stream, and writes from there.
posix = plain


def kept(out, files=None):
    """What the POSIX engine gives where an input is cut once read: what it
    read, from its own copy."""
    return {"stdout": out, **({"files": files} if files else {})}


def spilled(plan):
    """plan as the POSIX engine meets it past the budget: the reads and maps
    of the inputs are those of their temporary files, the left's first."""
    names = {"in": "tmpfile", "cl": "tmpfile", "cr": "tmpfile2"}
    return ",".join(re.sub(r"^(read|map):(in|cl|cr)\b", lambda m: m[1] + ":" + names[m[2]], item)
                    for item in plan.split(","))


PARLOW = [
    # A file within the budget is held in the page cache: mapped, then
    # read in. Where that cannot be, in a buffer; where no buffer can be
    # had either, the blocks are read as they are written.
    parlow("input cannot be read in", "populate:in:fail", M_READ, {"l": OLD, "r": None},
           plain=plain("read:in:fail"), posix=posix("read:in:fail")),
    parlow("no mapping: a buffer", "map:in:fail", PARLOW_DONE, {"l": LEFT, "r": RIGHT},
           plain=NONE, posix=NONE),
    parlow("no reading in: a buffer", "populate:in:unsupported", PARLOW_DONE,
           {"l": LEFT, "r": RIGHT}, plain=NONE, posix=NONE),
    parlow("no mapping, no buffer", "map:in:fail,anon:fail", PARLOW_DONE,
           {"l": LEFT, "r": RIGHT}, plain=NONE, posix=posix("anon:fail")),
    parlow("buffer read fails", "map:in:fail,read:in:fail", M_READ, {"l": OLD, "r": None},
           plain=NONE, posix=NONE),
    parlow("input ends before its measure", "map:in:fail,read:in@40000:eof", M_READ,
           {"l": OLD, "r": None}, plain=plain("read:in@40000:eof"),
           posix=posix("read:in@40000:eof")),
    # Grown after its measure: another version than the one measured.
    parlow("input grows after it was measured", "map:in:fail,read:in:grow", M_READ,
           {"l": OLD, "r": None}, plain=plain("read:in:grow"), posix=posix("read:in:grow")),
    parlow("short reads go on", "map:in:fail,read:in@1:short", PARLOW_DONE,
           {"l": LEFT, "r": RIGHT}, plain=plain("read:in@1:short"),
           posix=posix("read:in@1:short")),
    # Cut down to one block by someone else once read in: the write stops
    # at the block that is gone, and that is a read failure.
    parlow("input cut short during the left write", "write:l:cut=in", M_READ,
           {"l": LEFT[:BLOCK], "r": b""}, plain=NONE,
           posix=kept(PARLOW_DONE, {"l": LEFT, "r": RIGHT})),
    parlow("input cut short during the right write", "write:r:cut=in", M_READ,
           {"l": LEFT, "r": b""}, plain=NONE, posix=kept(PARLOW_DONE, {"l": LEFT, "r": RIGHT})),
    # One that cannot be measured is read to its end, as a stream.
    parlow("input cannot be measured", "seek:in:fail", PARLOW_DONE, {"l": LEFT, "r": RIGHT},
           plain=NONE),
    # Too long for the build's offsets, and no seek puts it back at its
    # start: read from where it stands, it would give other channels.
    parlow("input neither measured nor put back at its start", "seek:in:unsupported", M_READ,
           {"l": OLD, "r": None}, plain=NONE),
    parlow("left open fails", "open:l:fail", M_CREATE_LEFT, {"l": OLD, "r": None}),
    parlow("right open fails", "open:r:fail", M_CREATE_RIGHT, {"l": b"", "r": None}),
    parlow("left write fails", "write:l:fail", M_WRITE_LEFT, {"l": b"", "r": b""}),
    # What stdio has taken but not yet written is lost at the exit.
    parlow("left disk full part way", f"write:l@{H // 2}:full", M_WRITE_LEFT,
           {"l": LEFT[:H // 2], "r": b""}, plain=NONE),
    parlow("left flush fails", None, M_WRITE_LEFT, {"r": b""}, plain=plain("flush:l:fail")),
    parlow("short writes go on", f"write:l@{H // 2}:short,write:r@{H // 2}:short", PARLOW_DONE,
           {"l": LEFT, "r": RIGHT}, plain=NONE),
    parlow("right write fails", "write:r:fail", M_WRITE_RIGHT, {"l": LEFT, "r": b""}),
    parlow("left close fails", "close:l:fail", M_CLOSE_LEFT, {"l": LEFT, "r": RIGHT}),
    parlow("right close fails", "close:r:fail", M_CLOSE_RIGHT, {"l": LEFT, "r": RIGHT}),
    parlow("input close is not checked", "close:in:fail", PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    # Then the input is neither mapped nor read as its name is written:
    # it must be held in a buffer.
    parlow("an output names the input, no buffer", "anon:fail", M_ALLOC,
           {"in": DATA, "l": OLD, "r": None}, args=("in", "l", "in"), plain=NONE),
]

# A stream whose buffer cannot grow goes to an unnamed temporary file,
# read by read from the pipe, and is split from there.
STDIN = {"args": ("/dev/stdin", "l", "r"), "options": {"input": STREAM}}
STREAM_OUT = {"l": STREAM_LEFT, "r": STREAM_RIGHT}
UNTOUCHED = {"l": OLD, "r": None}
PARLOW_STREAM = [
    parlow("stream read fails", "read:stdin@1M:fail", M_READ, UNTOUCHED, **STDIN),
    parlow("buffer cannot grow: a temporary file", "remap:fail", PARLOW_DONE, STREAM_OUT,
           plain=NONE, posix=posix("anon#2:fail"), **STDIN),
    parlow("no temporary file can be made", "remap:fail,open:tmpfile:fail", M_ALLOC, UNTOUCHED,
           plain=NONE, posix=posix("anon#2:fail,open:tmpfile:fail"), **STDIN),
    parlow("no unnamed files there: a name, taken away at once",
           "remap:fail,open:tmpfile:unsupported", PARLOW_DONE, STREAM_OUT, plain=NONE,
           posix=NONE, **STDIN),
    parlow("the temporary file is full", "remap:fail,write:tmpfile@2M:full", M_ALLOC, UNTOUCHED,
           plain=NONE, posix=posix("anon#2:fail,write:tmpfile@2M:full"), **STDIN),
    # A stream that fails on its way to the file is the stream's read
    # failure; a file that takes no more, a want of room.
    parlow("stream fails as it moves to the temporary file", "remap:fail,read:stdin@2M:fail",
           M_READ, UNTOUCHED, plain=NONE, posix=posix("anon#2:fail,read:stdin@2M:fail"),
           **STDIN),
    parlow("short reads of the stream as it moves to the temporary file go on",
           "remap:fail,read:stdin@1100K:short,read:stdin@2100K:short", PARLOW_DONE, STREAM_OUT,
           plain=NONE, posix=posix("anon#2:fail,read:stdin@1100K:short,read:stdin@2100K:short"),
           **STDIN),
]

KESTRY = [
    kestry("left not mapped: a buffer", "map:cl:fail", KESTRY_DONE, {"o": JOINED}, plain=NONE,
           posix=NONE),
    kestry("right not mapped: a buffer", "map:cr:fail", KESTRY_DONE, {"o": JOINED}, plain=NONE,
           posix=NONE),
    kestry("no reading in: buffers", "populate:cl:unsupported,populate:cr:unsupported",
           KESTRY_DONE, {"o": JOINED}, plain=NONE, posix=NONE),
    # Both then read as the output is written; by the POSIX engine from
    # temporary files.
    kestry("left neither mapped nor buffered", "map:cl:fail,anon:fail", KESTRY_DONE,
           {"o": JOINED}, plain=NONE, posix=posix("anon:fail")),
    # The POSIX engine's left buffer is the first anonymous mapping.
    kestry("right neither mapped nor buffered", "map:cr:fail,anon:fail", M_ALLOC_RIGHT,
           {"o": OLD}, plain=NONE, posix=posix("anon#2:fail")),
    kestry("left cannot be read in", "populate:cl:fail", M_READ_LEFT, {"o": OLD},
           plain=plain("read:cl:fail"), posix=posix("read:cl:fail")),
    # The left's read comes first, whether it is mapped or buffered.
    kestry("left cannot be read in, the right missing", "populate:cl:fail", M_READ_LEFT,
           {"o": OLD}, args=("cl", "missing", "o"), plain=plain("read:cl:fail"),
           posix=posix("read:cl:fail")),
    kestry("right cannot be read in", "populate:cr:fail", M_READ_RIGHT, {"o": OLD},
           plain=plain("read:cr:fail"), posix=posix("read:cr:fail")),
    kestry("left buffer read fails", "map:cl:fail,read:cl:fail", M_READ_LEFT, {"o": OLD},
           plain=NONE, posix=NONE),
    kestry("left ends before its measure", "map:cl:fail,read:cl@20000:eof", M_READ_LEFT,
           {"o": OLD}, plain=plain("read:cl@20000:eof"), posix=posix("read:cl@20000:eof")),
    kestry("left grows after it was measured", "map:cl:fail,read:cl:grow", M_READ_LEFT,
           {"o": OLD}, plain=plain("read:cl:grow"), posix=posix("read:cl:grow")),
    kestry("right buffer read fails", "map:cr:fail,read:cr:fail", M_READ_RIGHT, {"o": OLD},
           plain=NONE, posix=NONE),
    kestry("right ends before its measure", "map:cr:fail,read:cr@20000:eof", M_READ_RIGHT,
           {"o": OLD}, plain=plain("read:cr@20000:eof"), posix=posix("read:cr@20000:eof")),
    kestry("short reads go on", "map:cl:fail,map:cr:fail,read:cl@1:short,read:cr@1:short",
           KESTRY_DONE, {"o": JOINED}, plain=plain("read:cl@1:short,read:cr@1:short"),
           posix=posix("read:cl@1:short,read:cr@1:short")),
    kestry("left cannot be measured", "seek:cl:fail", KESTRY_DONE, {"o": JOINED}, plain=NONE),
    kestry("left neither measured nor put back at its start", "seek:cl:unsupported",
           M_READ_LEFT, {"o": OLD}, plain=NONE),
    kestry("right cannot be measured", "seek:cr:fail", KESTRY_DONE, {"o": JOINED}, plain=NONE),
    kestry("right cut short during the write", "write:o:cut=cr", M_READ_RIGHT,
           {"o": JOINED[:3 * BLOCK]}, plain=NONE, posix=kept(KESTRY_DONE, {"o": JOINED})),
    kestry("left open fails", "open:cl:fail", M_OPEN_LEFT, {"o": OLD}),
    kestry("right open fails", "open:cr:fail", M_OPEN_RIGHT, {"o": OLD}),
    kestry("output open fails", "open:o:fail", M_CREATE_OUT, {"o": OLD}),
    kestry("output write fails", "write:o:fail", M_WRITE_OUT, {"o": b""}),
    kestry("output disk full part way", f"write:o@{OUT // 2}:full", M_WRITE_OUT,
           {"o": JOINED[:OUT // 2]}, plain=NONE),
    kestry("output flush fails", None, M_WRITE_OUT, {}, plain=plain("flush:o:fail")),
    kestry("short writes go on", f"write:o@{OUT // 2}:short", KESTRY_DONE, {"o": JOINED},
           plain=NONE),
    kestry("output close fails", "close:o:fail", M_CLOSE_OUT, {"o": JOINED}),
    kestry("input closes are not checked", "close:cl:fail,close:cr:fail", KESTRY_DONE,
           {"o": JOINED}),
    # An output that names an input: that input is held in a buffer. The
    # left is mapped where the output names the right.
    kestry("the output names the left, no buffer", "anon:fail", M_ALLOC_LEFT,
           {"cl": CL, "cr": CR}, args=("cl", "cr", "cl"), plain=NONE),
    kestry("the output names the right, no buffer", "anon:fail", M_ALLOC_RIGHT,
           {"cl": CL, "cr": CR}, args=("cl", "cr", "cr"), plain=NONE,
           posix=posix("anon#2:fail")),
    # A right stream is buffered: only the left is mapped.
    kestry("left cut short during the write, the right a stream", "write:o:cut=cl", M_READ_LEFT,
           {"o": JOINED[:2 * BLOCK]}, args=("cl", "/dev/stdin", "o"), options={"input": CR},
           plain=NONE, posix=kept(KESTRY_DONE, {"o": JOINED})),
]

# Past the memory budget an input file is read in windows of 256 rows (a
# pair of parlow's input, a block of each of kestry's): each window is
# mapped and its blocks written by writev from the mapping, where a read
# that fails, or a file cut short, fails the write (EFAULT). An input whose
# first window cannot be mapped has each window's blocks read by pread,
# each input decided alone. Every row below runs both ways, but for those
# that only the reads have. parlow's left blocks are at
# 0 and 2 blocks, its right ones at 1 and 3 blocks; kestry's are at 0 and
# 1 block of each input. A read item fails its file from its offset on, or
# the LENGTH bytes from there. The POSIX engine reads the same blocks from
# the inputs' temporary files (past_budget).
DIRECT = {"options": {"memory": 0}}


def past_budget(rows):
    """rows whose plans the POSIX engine meets on the temporary files."""
    return [dataclasses.replace(row, posix=posix(spilled(row.plan)))
            if row.plan and row.posix is None and not row.needs else row for row in rows]


def both_ways(rows, unmapped):
    """Each row read from mapped windows, then block by block where no
    window can be mapped (unmapped: the items that see to that)."""
    return [r for row in rows for r in (
        dataclasses.replace(row, name=row.name + ", mapped"),
        dataclasses.replace(row, name=row.name + ", block by block",
                            plan=unmapped + "," + row.plan, plain=NONE))]


PARLOW_DIRECT = past_budget(both_ways([
    parlow("left block 1 read fails", f"read:in@{PAIR}:fail", M_READ,
           {"l": LEFT[:BLOCK], "r": b""}, **DIRECT),
    parlow("left block 0 read fails", "read:in:fail", M_READ, {"l": b"", "r": b""}, **DIRECT),
    parlow("right block 1 ends early", f"read:in@{PAIR + BLOCK}:eof", M_READ,
           {"l": LEFT, "r": RIGHT[:BLOCK]}, **DIRECT),
    # The left done, all of it, before the right's read failure is told.
    parlow("right block 0 unreadable", f"read:in@{BLOCK}+{BLOCK}:fail", M_READ,
           {"l": LEFT, "r": b""}, **DIRECT),
    parlow("left write fails", "write:l:fail", M_WRITE_LEFT, {"l": b"", "r": b""}, **DIRECT),
    parlow("right write fails", "write:r:fail", M_WRITE_RIGHT, {"l": LEFT, "r": b""}, **DIRECT),
], "map:in:fail") + [
    parlow(name, "map:in:fail," + plan, out, files, plain=NONE, **DIRECT)
    for name, plan, out, files in [
        ("short reads go on", f"read:in@{BLOCK // 2}:short,read:in@{PAIR + BLOCK * 3 // 2}:short",
         PARLOW_DONE, {"l": LEFT, "r": RIGHT}),
    ]])

KESTRY_DIRECT = past_budget(both_ways([
    kestry("left block 1 read fails", f"read:cl@{BLOCK}:fail", M_READ_LEFT,
           {"o": JOINED[:2 * BLOCK]}, **DIRECT),
    kestry("right block 1 read fails", f"read:cr@{BLOCK}:fail", M_READ_RIGHT,
           {"o": JOINED[:3 * BLOCK]}, **DIRECT),
    kestry("right block 0 ends early", "read:cr:eof", M_READ_RIGHT, {"o": JOINED[:BLOCK]},
           **DIRECT),
    kestry("write fails", "write:o:fail", M_WRITE_OUT, {"o": b""}, **DIRECT),
], "map:cl:fail") + [
    kestry("short reads go on",
           f"map:cl:fail,map:cr:fail,read:cl@{BLOCK // 2}:short,read:cr@{BLOCK * 3 // 2}:short",
           KESTRY_DONE, {"o": JOINED}, plain=NONE, **DIRECT),
    # Each input decided alone: the left read, the right mapped.
    kestry("left not mapped, a right block unreadable", f"map:cl:fail,read:cr@{BLOCK}:fail",
           M_READ_RIGHT, {"o": JOINED[:3 * BLOCK]}, plain=NONE, **DIRECT),
])

# Inputs of several windows. parlow writes both channels in one pass where
# both outputs are files and their disk shows room for both: each window's
# left blocks, then its right ones. Its end states are those of two
# passes, left then right: where the left fails the right is emptied,
# where the right fails the left is still completed; a right that finds
# the disk full is emptied at once, for the left to have its room. An
# output that is no file, here a pipe as standard output, takes two
# passes: a left that fails puts nothing into it.
_rng = random.Random(31)
BIG = rand_bytes(_rng, 3 * WIN + 3 * PAIR + 5)  # four windows, the last of three pairs
BIG_LEFT, BIG_RIGHT = split_model(BIG, half(len(BIG)))
AT = SHARE + 100 * BLOCK + 7  # a channel's byte in its second window
BAD_LEFT = WIN + 5 * PAIR  # left block 261, in the second window
BAD_RIGHT = f"{BAD_LEFT + BLOCK}+{BLOCK}"  # the right block after it, alone
TO_PIPE = ("in", "l", "/dev/fd/3")
PIPED = {"options": {"memory": 0, "stdout": "pipe"}}
NO_WINDOW = f"map:in@{WIN}:fail"  # the second window
PARLOW_WINDOWS = past_budget([
    parlow("four windows", None, PARLOW_DONE, {"l": BIG_LEFT, "r": BIG_RIGHT},
           **DIRECT),
    parlow("left write fails in the second window", f"write:l@{AT}:fail", M_WRITE_LEFT,
           {"l": BIG_LEFT[:AT], "r": b""}, **DIRECT, plain=NONE),
    parlow("right write fails in the second window", f"write:r@{AT}:fail", M_WRITE_RIGHT,
           {"l": BIG_LEFT, "r": BIG_RIGHT[:AT]}, **DIRECT, plain=NONE),
    parlow("right write finds the disk full in the second window", f"write:r@{AT}:full",
           M_WRITE_RIGHT, {"l": BIG_LEFT, "r": b""}, **DIRECT, plain=NONE),
    parlow("left block unreadable in the second window", f"read:in@{BAD_LEFT}:fail", M_READ,
           {"l": BIG_LEFT[:SHARE + 5 * BLOCK], "r": b""}, **DIRECT),
    parlow("right block unreadable in the second window", f"read:in@{BAD_RIGHT}:fail", M_READ,
           {"l": BIG_LEFT, "r": BIG_RIGHT[:SHARE + 5 * BLOCK]}, **DIRECT),
    # Cut down to one block by someone else: the next window's blocks are
    # gone.
    parlow("input cut short at the left's second window", f"write:l@{SHARE}:cut=in", M_READ,
           {"l": BIG_LEFT[:SHARE], "r": b""}, **DIRECT, plain=NONE,
           posix=kept(PARLOW_DONE, {"l": BIG_LEFT, "r": BIG_RIGHT})),
    parlow("input cut short at the right's second window: the left fails at the third",
           f"write:r@{SHARE}:cut=in", M_READ, {"l": BIG_LEFT[:2 * SHARE], "r": b""},
           **DIRECT, plain=NONE, posix=kept(PARLOW_DONE, {"l": BIG_LEFT, "r": BIG_RIGHT})),
    # Where the first window cannot be mapped, every window's blocks are
    # read, in two passes.
    parlow("no window mapped", "map:in:fail", PARLOW_DONE,
           {"l": BIG_LEFT, "r": BIG_RIGHT}, **DIRECT, plain=NONE),
    parlow("no window mapped, a left block unreadable",
           f"map:in:fail,read:in@{BAD_LEFT}:fail", M_READ,
           {"l": BIG_LEFT[:SHARE + 5 * BLOCK], "r": b""}, **DIRECT, plain=NONE),
    parlow("no window mapped, a right block unreadable",
           f"map:in:fail,read:in@{BAD_RIGHT}:fail", M_READ,
           {"l": BIG_LEFT, "r": BIG_RIGHT[:SHARE + 5 * BLOCK]}, **DIRECT, plain=NONE),
    parlow("no window mapped, the left write fails",
           f"map:in:fail,write:l@{AT}:fail", M_WRITE_LEFT, {"l": BIG_LEFT[:AT], "r": b""},
           **DIRECT, plain=NONE),
    parlow("no window mapped, the right write fails",
           f"map:in:fail,write:r@{AT}:fail", M_WRITE_RIGHT,
           {"l": BIG_LEFT, "r": BIG_RIGHT[:AT]}, **DIRECT, plain=NONE),
    parlow("no window mapped, the right write finds the disk full",
           f"map:in:fail,write:r@{AT}:full", M_WRITE_RIGHT, {"l": BIG_LEFT, "r": BIG_RIGHT[:AT]},
           **DIRECT, plain=NONE),
    # A window that cannot be mapped after the first is the input's failure,
    # never a change of way part way through an output: in one pass, the
    # left stops there and the right is emptied, as two passes would leave.
    parlow("second window not mapped", NO_WINDOW, M_READ,
           {"l": BIG_LEFT[:SHARE], "r": b""}, **DIRECT, plain=NONE),
    parlow("right block unreadable in the first window, the second not mapped",
           f"read:in@{5 * PAIR + BLOCK}+{BLOCK}:fail,{NO_WINDOW}", M_READ,
           {"l": BIG_LEFT[:SHARE], "r": b""}, **DIRECT, plain=NONE),
    parlow("right output a pipe: two passes", None, PARLOW_DONE,
           {"l": BIG_LEFT, "pipe": BIG_RIGHT}, args=TO_PIPE, **PIPED),
    parlow("right output a pipe, a left block unreadable", f"read:in@{BAD_LEFT}:fail", M_READ,
           {"l": BIG_LEFT[:SHARE + 5 * BLOCK], "pipe": b""}, args=TO_PIPE, **PIPED),
    parlow("right output a pipe, a right block unreadable", f"read:in@{BAD_RIGHT}:fail",
           M_READ, {"l": BIG_LEFT, "pipe": BIG_RIGHT[:SHARE + 5 * BLOCK]}, args=TO_PIPE,
           **PIPED),
    parlow("left output a pipe, the right write fails", f"write:r@{AT}:fail", M_WRITE_RIGHT,
           {"pipe": BIG_LEFT, "r": BIG_RIGHT[:AT]}, args=("in", "/dev/fd/3", "r"), **PIPED,
           plain=NONE),
    # Within the budget the input is read in 8 MiB at a time.
    parlow("held: the input unreadable past its first 8 MiB", "populate:in@8M:fail", M_READ,
           {"l": OLD, "r": None}, options={"memory": "1G"}, plain=NONE,
           posix=posix("read:in@8M:fail")),
    parlow("held: no reading in past 8 MiB: a buffer", "populate:in@8M:unsupported",
           PARLOW_DONE, {"l": BIG_LEFT, "r": BIG_RIGHT}, options={"memory": "1G"}, plain=NONE,
           posix=NONE),
])

CBIG = rand_bytes(_rng, 3 * SHARE + 2 * BLOCK + 1)  # four windows
CBIG_RIGHT = rand_bytes(_rng, len(CBIG) + 9)
CBIG_JOINED = join_model(CBIG, CBIG_RIGHT)
BAD = SHARE + 7 * BLOCK  # block 263 of an input, in its second window
KESTRY_WINDOWS = past_budget([
    kestry("four windows", None, KESTRY_DONE, {"o": CBIG_JOINED}, **DIRECT),
    kestry("left block unreadable in the second window", f"read:cl@{BAD}:fail", M_READ_LEFT,
           {"o": CBIG_JOINED[:2 * BAD]}, **DIRECT),
    kestry("right block unreadable in the second window", f"read:cr@{BAD}:fail", M_READ_RIGHT,
           {"o": CBIG_JOINED[:2 * BAD + BLOCK]}, **DIRECT),
    kestry("output write fails in the second window", f"write:o@{2 * AT}:fail", M_WRITE_OUT,
           {"o": CBIG_JOINED[:2 * AT]}, **DIRECT, plain=NONE),
    kestry("right cut short at the second window", f"write:o@{2 * SHARE}:cut=cr", M_READ_RIGHT,
           {"o": CBIG_JOINED[:2 * SHARE + BLOCK]}, **DIRECT, plain=NONE,
           posix=kept(KESTRY_DONE, {"o": CBIG_JOINED})),
    kestry("left not mapped, the right mapped", "map:cl:fail", KESTRY_DONE,
           {"o": CBIG_JOINED}, **DIRECT, plain=NONE),
    kestry("right not mapped, a right block unreadable",
           f"map:cr:fail,read:cr@{BAD}:fail", M_READ_RIGHT,
           {"o": CBIG_JOINED[:2 * BAD + BLOCK]}, **DIRECT, plain=NONE),
    kestry("left's second window not mapped: the left's failure", f"map:cl@{SHARE}:fail",
           M_READ_LEFT, {"o": CBIG_JOINED[:2 * SHARE]}, **DIRECT, plain=NONE),
])

# Cut where no block is left to read: the writes go through, and the
# change is found once they are done, whether the inputs are held or read
# past the budget.
SL, SR = CL[:BLOCK + 5], CR[:BLOCK + 5]  # no whole pair; one whole block
CUT_AFTER = [row for how, opts in (("held", {}), ("past the budget", {"memory": 0}))
             for row in (
    parlow(f"input cut short past its last pair, {how}", "write:l:cut=sl", M_READ,
           dict(zip("lr", split_model(SL, half(len(SL))))), args=("sl", "l", "r"),
           options=opts, plain=NONE, posix=kept(PARLOW_DONE)),
    kestry(f"left cut short past its last block, {how}", "write:o:cut=sl", M_READ_LEFT,
           {"o": join_model(SL, CR)}, args=("sl", "cr", "o"), options=opts, plain=NONE,
           posix=kept(KESTRY_DONE)),
    kestry(f"right cut short past the left's last block, {how}", "write:o:cut=sr",
           M_READ_RIGHT, {"o": join_model(SL, SR)}, args=("sl", "sr", "o"), options=opts,
           plain=NONE, posix=kept(KESTRY_DONE)),
)]

STDIN_LEFT = {"args": ("/dev/stdin", "cr", "o"), "options": {"input": STREAM}}
KESTRY_STREAM = [
    kestry("left stream cannot grow: a temporary file", "remap:fail", KESTRY_DONE,
           {"o": join_model(STREAM, STREAM)}, plain=NONE, posix=posix("anon#2:fail"),
           **STDIN_LEFT),
    kestry("no temporary file for the left", "remap:fail,open:tmpfile:fail", M_ALLOC_LEFT,
           {"o": OLD}, plain=NONE, posix=posix("anon#2:fail,open:tmpfile:fail"), **STDIN_LEFT),
    # The left stream's buffer is the first anonymous mapping; in the POSIX
    # engine the first three, of 1, 2 and 4 MiB.
    kestry("right neither mapped nor buffered after a stream", "map:cr:fail,anon#2:fail",
           M_ALLOC_RIGHT, {"o": OLD}, plain=NONE, posix=posix("anon#4:fail"), **STDIN_LEFT),
    kestry("left stream read fails", "read:stdin@1M:fail", M_READ_LEFT, {"o": OLD}, **STDIN_LEFT),
]


@faults
class Faults(Case):
    def table(self, rows, given):
        """rows, each from the files given (the rest of l, r and o gone)."""
        def reset():
            for name, data in given.items():
                self.put(name, data)
            self.remove(*(n for n in ("l", "r", "o") if n not in given))
        self.check(rows, reset)

    def test_parlow(self):
        self.table(PARLOW, {"in": DATA, "l": OLD})

    def test_parlow_stream(self):
        self.table(PARLOW_STREAM, {"l": OLD})

    def test_kestry(self):
        self.table(KESTRY, {"cl": CL, "cr": CR, "o": OLD})

    def test_kestry_stream(self):
        self.table(KESTRY_STREAM, {"cr": STREAM, "o": OLD})

    def test_direct(self):
        self.table(PARLOW_DIRECT, {"in": DATA, "l": OLD})
        self.table(KESTRY_DIRECT, {"cl": CL, "cr": CR, "o": OLD})

    def test_cut_after_the_reads(self):
        self.table(CUT_AFTER, {"sl": SL, "sr": SR, "cr": CR, "l": OLD, "o": OLD})

    def test_windows(self):
        self.table(PARLOW_WINDOWS, {"in": BIG, "l": OLD})
        self.table(KESTRY_WINDOWS, {"cl": CBIG, "cr": CBIG_RIGHT, "o": OLD})

    def test_long_gather(self):
        # More blocks than one writev takes: a later batch cut short must
        # go on from where it stopped, and fail as a write if it fails.
        iov_max = os.sysconf("SC_IOV_MAX")
        data = rand_bytes(random.Random(22), (iov_max + 6) * PAIR + 5)
        left, right = split_model(data, half(len(data)))
        at = iov_max * BLOCK + (len(left) - iov_max * BLOCK) // 2  # within the second batch
        rows = [
            parlow("later batch cut short", f"write:l@{at}:short", PARLOW_DONE,
                   {"l": left, "r": right}, plain=NONE),
            parlow("later batch cut short, then the disk is full", f"write:l@{at}:full",
                   M_WRITE_LEFT, {"l": left[:at], "r": b""}, plain=NONE),
        ]
        self.table(rows, {"in": data})

    def events(self, prog, *args):
        """Runs prog under the fault library with no plan; its result and
        the calls it made, in order, as (event, file) pairs."""
        log = self.path("calls.log")
        self.remove("calls.log")
        res = prog(*args, plan="", fault_log=log)
        with open(log) as f:
            calls = [tuple(line.split()[:2]) for line in f]
        self.remove("calls.log")
        return res, [(event, name.split("@")[0]) for event, name in calls]

    def test_order_of_events(self):
        # parlow reads its input whole and closes it before it opens an
        # output; kestry has one file open at a time and opens its output
        # last. Both close stdout at the end.
        self.put("in", DATA)
        res, calls = self.events(self.parlow, "in", "l", "r")
        self.assertEqual(res.rc, 0)
        first_output = calls.index(("open", "l"))
        self.assertFalse([c for c in calls[first_output:] if c[0] == "read"])
        self.assertEqual(self.opens(calls, "in", "l", "r"),
                         [("open", "in"), ("close", "in"), ("open", "l"), ("open", "r"),
                          ("close", "l"), ("close", "r"), ("close", "stdout")])
        self.put("cl", CL)
        self.put("cr", CR)
        res, calls = self.events(self.kestry, "cl", "cr", "o")
        self.assertEqual(res.rc, 0)
        self.assertEqual(self.opens(calls, "cl", "cr", "o"),
                         [("open", "cl"), ("close", "cl"), ("open", "cr"), ("close", "cr"),
                          ("open", "o"), ("close", "o"), ("close", "stdout")])

    @staticmethod
    def opens(calls, *names):
        """The opens and closes of the run's own files and stdout, in order."""
        return [c for c in calls if c[0] in ("open", "close") and c[1] in names + ("stdout",)]

if __name__ == "__main__":
    main()
