"""What both programs share, as one table of cases run against each:
usage, standard streams that are closed or cannot take the closing line,
outputs that refuse bytes or kill a careless writer, devices that never
end, and names in any script."""
import os
import random

from harness import (CL, CR, DATA, JOINED, KESTRY_DONE, KESTRY_USAGE, LEFT, M_CREATE_OUT,
                     M_CREATE_RIGHT, M_OPEN, M_OPEN_LEFT, M_OPEN_RIGHT, M_READ, M_READ_LEFT,
                     M_WRITE_LEFT,
                     M_WRITE_OUT, OLD, PARLOW_DONE, PARLOW_USAGE, RIGHT, WINDOWS, Case, Row, half,
                     join_model, main, rand_bytes, split_model)

rng = random.Random(51)
BIG = rand_bytes(rng, 4 << 20)  # more than a pipe holds
BIG_LEFT, BIG_RIGHT = split_model(BIG, half(len(BIG)))
BIG_JOINED = join_model(BIG_LEFT, BIG_RIGHT)
NAMES = ("流れ.dcs", "左.dcs", "右.dcs", "戻り.dcs")  # outside any ANSI code page

# What every case starts from.
FILES = {"in.dcs": DATA, "big.dcs": BIG, "cl.dcs": CL, "cr.dcs": CR, "bl.dcs": BIG_LEFT,
         "br.dcs": BIG_RIGHT, "short.dcs": b"r", "L": OLD, "out": OLD,
         NAMES[0]: DATA, NAMES[1]: CL, NAMES[2]: CR}
P_UNTOUCHED = {"L": OLD, "R": None, "x": None, "in.dcs": DATA}
K_UNTOUCHED = {"out": OLD, "x": None, "cl.dcs": CL, "cr.dcs": CR}
P_SPLIT = {"L": LEFT, "R": RIGHT}
K_JOINED = {"out": JOINED}

# needs: posix (devices, links, descriptors, pipes), linux (/dev/full),
# native (the platform I/O: the plain standard C++ build neither keeps
# descriptors taken nor turns signals into failed writes), limit (an
# address-space limit, which the sanitizers leave no room for).
# options: run()'s, and stdout: "full" for /dev/full, "gone" for a pipe
# whose reader has left.
DEVICE_LIMITS = {"limit_as": 256 << 20, "tmpdir": "/dev/null/none"}

ROWS = [
    Row("usage: none", "parlow", (), PARLOW_USAGE, 0, P_UNTOUCHED),
    Row("usage: one", "parlow", ("in.dcs",), PARLOW_USAGE, 0, P_UNTOUCHED),
    Row("usage: two", "parlow", ("in.dcs", "L"), PARLOW_USAGE, 0, P_UNTOUCHED),
    Row("usage: four", "parlow", ("in.dcs", "L", "R", "x"), PARLOW_USAGE, 0, P_UNTOUCHED),
    Row("usage: none", "kestry", (), KESTRY_USAGE, 0, K_UNTOUCHED),
    Row("usage: one", "kestry", ("cl.dcs",), KESTRY_USAGE, 0, K_UNTOUCHED),
    Row("usage: two", "kestry", ("cl.dcs", "cr.dcs"), KESTRY_USAGE, 0, K_UNTOUCHED),
    Row("usage: four", "kestry", ("cl.dcs", "cr.dcs", "out", "x"), KESTRY_USAGE, 0,
        K_UNTOUCHED),

    Row("closing line to /dev/full", "parlow", ("in.dcs", "L", "R"), None, 1, P_SPLIT,
        {"stdout": "full"}, ("posix", "linux")),
    Row("closing line to /dev/full", "kestry", ("cl.dcs", "cr.dcs", "out"), None, 1, K_JOINED,
        {"stdout": "full"}, ("posix", "linux")),
    Row("closing line to a pipe already closed", "parlow", ("in.dcs", "L", "R"), None, 1,
        P_SPLIT, {"stdout": "gone"}, ("posix", "native")),
    Row("closing line to a pipe already closed", "kestry", ("cl.dcs", "cr.dcs", "out"), None, 1,
        K_JOINED, {"stdout": "gone"}, ("posix", "native")),

    # A message must not land in an output that took descriptor 1.
    Row("stdin and stdout closed, a failure", "parlow", ("in.dcs", "L", "nodir/R"), b"", 1,
        {"L": b""}, {"closed": (0, 1)}, ("posix", "native")),
    Row("stdin and stdout closed, a success", "parlow", ("in.dcs", "L", "R"), b"", 1, P_SPLIT,
        {"closed": (0, 1)}, ("posix", "native")),
    Row("stdin and stdout closed, a failure", "kestry", ("cl.dcs", "short.dcs", "out"), b"", 1,
        {"out": OLD}, {"closed": (0, 1)}, ("posix", "native")),
    Row("stdin and stdout closed, a success", "kestry", ("cl.dcs", "cr.dcs", "out"), b"", 1,
        K_JOINED, {"closed": (0, 1)}, ("posix", "native")),
    # A closed descriptor is no file: not /dev/null in disguise.
    Row("closed stdin as the input", "parlow", ("/dev/stdin", "L", "R"), M_OPEN, 1,
        P_UNTOUCHED, {"closed": (0,)}, ("posix", "native")),
    Row("closed stderr as an output", "parlow", ("in.dcs", "L", "/dev/stderr"), M_CREATE_RIGHT,
        1, {"L": b""}, {"closed": (2,)}, ("posix", "native")),
    Row("closed stdin as the left input", "kestry", ("/dev/stdin", "cr.dcs", "out"), M_OPEN_LEFT,
        1, K_UNTOUCHED, {"closed": (0,)}, ("posix", "native")),
    Row("closed stdin as the right input", "kestry", ("cl.dcs", "/dev/stdin", "out"),
        M_OPEN_RIGHT, 1, K_UNTOUCHED, {"closed": (0,)}, ("posix", "native")),
    Row("closed stderr as the output", "kestry", ("cl.dcs", "cr.dcs", "/dev/stderr"),
        M_CREATE_OUT, 1, K_UNTOUCHED, {"closed": (2,)}, ("posix", "native")),
    # No descriptor left to note the input by again: a change during the read would go unseen.
    Row("no descriptor left to note the input by", "parlow", 'ulimit -n 4; exec "$0" in.dcs L R',
        M_READ, 1, P_UNTOUCHED, needs=("posix", "native", "limit")),
    Row("no descriptor left to note the left input by", "kestry",
        'ulimit -n 4; exec "$1" cl.dcs cr.dcs out', M_READ_LEFT, 1, K_UNTOUCHED,
        needs=("posix", "native", "limit")),

    Row("first output is /dev/full", "parlow", ("in.dcs", "/dev/full", "R"), M_WRITE_LEFT, 1,
        {"R": b""}, needs=("posix", "linux")),
    Row("first output links to /dev/full", "parlow", ("in.dcs", "full-link", "R"), M_WRITE_LEFT,
        1, {"R": b""}, needs=("posix", "linux")),
    Row("output is /dev/full", "kestry", ("cl.dcs", "cr.dcs", "/dev/full"), M_WRITE_OUT, 1,
        needs=("posix", "linux")),
    Row("output links to /dev/full", "kestry", ("cl.dcs", "cr.dcs", "full-link"), M_WRITE_OUT,
        1, needs=("posix", "linux")),
    # ulimit -f 100 in a shell that leaves SIGXFSZ at its default.
    Row("file size limit, SIGXFSZ at its default", "parlow", ("big.dcs", "L", "R"), M_WRITE_LEFT,
        1, {"L": BIG_LEFT[:102400], "R": b""}, {"limit_fsize": 102400, "sigxfsz_default": True},
        ("posix", "native")),
    Row("file size limit, SIGXFSZ at its default", "kestry", ("bl.dcs", "br.dcs", "out"),
        M_WRITE_OUT, 1, {"out": BIG_JOINED[:102400]},
        {"limit_fsize": 102400, "sigxfsz_default": True}, ("posix", "native")),
    Row("output read by a reader that leaves", "parlow",
        '"$0" big.dcs >(head -c 1 >/dev/null) R', M_WRITE_LEFT, 1, {"R": b""},
        needs=("posix", "native")),
    Row("output read by a reader that leaves", "kestry",
        '"$1" bl.dcs br.dcs >(head -c 1 >/dev/null)', M_WRITE_OUT, 1, needs=("posix", "native")),

    # Devices measure 0 and never end: they hold no stream. Were one read
    # as a stream, it would stop at the address-space limit, with no
    # temporary file (TMPDIR names none) to fill a disk.
    Row("/dev/zero as the input", "parlow", ("/dev/zero", "L", "R"), PARLOW_DONE, 0,
        {"L": b"", "R": b""}, DEVICE_LIMITS, ("posix", "limit")),
    Row("/dev/urandom as the input", "parlow", ("/dev/urandom", "L", "R"), PARLOW_DONE, 0,
        {"L": b"", "R": b""}, DEVICE_LIMITS, ("posix", "limit")),
    Row("/dev/zero as the left input", "kestry", ("/dev/zero", "cr.dcs", "out"), KESTRY_DONE, 0,
        {"out": b""}, DEVICE_LIMITS, ("posix", "limit")),
    Row("/dev/urandom as the left input", "kestry", ("/dev/urandom", "cr.dcs", "out"),
        KESTRY_DONE, 0, {"out": b""}, DEVICE_LIMITS, ("posix", "limit")),

    Row("names outside any ANSI code page", "parlow", NAMES[:3], PARLOW_DONE, 0,
        {NAMES[1]: LEFT, NAMES[2]: RIGHT}),
    Row("names outside any ANSI code page", "kestry", (NAMES[1], NAMES[2], NAMES[3]),
        KESTRY_DONE, 0, {NAMES[3]: join_model(CL, CR)}),
]



class Common(Case):
    def reset(self):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        for name, data in FILES.items():
            self.put(name, data)
        if not WINDOWS:
            os.symlink("/dev/full", self.path("full-link"))

    def test_table(self):
        self.check(ROWS, self.reset)


if __name__ == "__main__":
    main()
