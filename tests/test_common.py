"""What both programs share, as one table of cases run against each:
usage, standard streams that are closed or cannot take the closing line,
outputs that refuse bytes or kill a careless writer, devices that never
end, and names in any script."""
import os
import random
import shlex
import subprocess

from harness import (BLOCK, KESTRY, KESTRY_DONE, KESTRY_USAGE, LAUNCHER, NL, PAIR,
                     PARLOW, PARLOW_DONE, PARLOW_USAGE, PORTABLE, SANITIZED, WINDOWS,
                     Case, Result, half, join_model, main, rand_bytes, run, split_model)

rng = random.Random(51)
DATA = rand_bytes(rng, 2 * PAIR + 5)
LEFT, RIGHT = split_model(DATA, half(len(DATA)))
BIG = rand_bytes(rng, 4 << 20)  # more than a pipe holds
BIG_LEFT, BIG_RIGHT = split_model(BIG, half(len(BIG)))
CL, CR = rand_bytes(rng, 2 * BLOCK + 1), rand_bytes(rng, 2 * BLOCK + 4)
JOINED = join_model(CL, CR)
BIG_JOINED = join_model(BIG_LEFT, BIG_RIGHT)
OLD = b"an older file"
NAMES = ("流れ.dcs", "左.dcs", "右.dcs", "戻り.dcs")  # outside any ANSI code page

# What every case starts from.
FILES = {"in.dcs": DATA, "big.dcs": BIG, "cl.dcs": CL, "cr.dcs": CR, "bl.dcs": BIG_LEFT,
         "br.dcs": BIG_RIGHT, "short.dcs": b"r", "L": OLD, "out": OLD,
         NAMES[0]: DATA, NAMES[1]: CL, NAMES[2]: CR}
P_UNTOUCHED = {"L": OLD, "R": None, "x": None, "in.dcs": DATA}
K_UNTOUCHED = {"out": OLD, "x": None, "cl.dcs": CL, "cr.dcs": CR}
P_SPLIT = {"L": LEFT, "R": RIGHT}
K_JOINED = {"out": JOINED}


def m(text):
    return text + NL


# needs: posix (devices, links, descriptors, pipes), native (the platform
# I/O: the plain standard C++ build neither keeps descriptors taken nor
# turns signals into failed writes), limit (an address-space limit, which
# the sanitizers leave no room for).
# name, program, arguments, options, stdout, status, files afterwards, needs
DEVICE_LIMITS = {"limit_as": 256 << 20, "tmpdir": "/dev/null/none"}

ROWS = [
    ("usage: none", "parlow", (), {}, PARLOW_USAGE, 0, P_UNTOUCHED, ()),
    ("usage: one", "parlow", ("in.dcs",), {}, PARLOW_USAGE, 0, P_UNTOUCHED, ()),
    ("usage: two", "parlow", ("in.dcs", "L"), {}, PARLOW_USAGE, 0, P_UNTOUCHED, ()),
    ("usage: four", "parlow", ("in.dcs", "L", "R", "x"), {}, PARLOW_USAGE, 0, P_UNTOUCHED, ()),
    ("usage: none", "kestry", (), {}, KESTRY_USAGE, 0, K_UNTOUCHED, ()),
    ("usage: one", "kestry", ("cl.dcs",), {}, KESTRY_USAGE, 0, K_UNTOUCHED, ()),
    ("usage: two", "kestry", ("cl.dcs", "cr.dcs"), {}, KESTRY_USAGE, 0, K_UNTOUCHED, ()),
    ("usage: four", "kestry", ("cl.dcs", "cr.dcs", "out", "x"), {}, KESTRY_USAGE, 0,
     K_UNTOUCHED, ()),

    ("closing line to /dev/full", "parlow", ("in.dcs", "L", "R"), {"stdout": "full"},
     None, 1, P_SPLIT, ("posix",)),
    ("closing line to /dev/full", "kestry", ("cl.dcs", "cr.dcs", "out"), {"stdout": "full"},
     None, 1, K_JOINED, ("posix",)),
    ("closing line to a pipe already closed", "parlow", ("in.dcs", "L", "R"),
     {"stdout": "gone"}, None, 1, P_SPLIT, ("posix", "native")),
    ("closing line to a pipe already closed", "kestry", ("cl.dcs", "cr.dcs", "out"),
     {"stdout": "gone"}, None, 1, K_JOINED, ("posix", "native")),

    # A message must not land in an output that took descriptor 1.
    ("stdin and stdout closed, a failure", "parlow", ("in.dcs", "L", "nodir/R"),
     {"closed": (0, 1)}, b"", 1, {"L": b""}, ("posix", "native")),
    ("stdin and stdout closed, a success", "parlow", ("in.dcs", "L", "R"),
     {"closed": (0, 1)}, b"", 1, P_SPLIT, ("posix", "native")),
    ("stdin and stdout closed, a failure", "kestry", ("cl.dcs", "short.dcs", "out"),
     {"closed": (0, 1)}, b"", 1, {"out": OLD}, ("posix", "native")),
    ("stdin and stdout closed, a success", "kestry", ("cl.dcs", "cr.dcs", "out"),
     {"closed": (0, 1)}, b"", 1, K_JOINED, ("posix", "native")),
    # A closed descriptor is no file: not /dev/null in disguise.
    ("closed stdin as the input", "parlow", ("/dev/stdin", "L", "R"), {"closed": (0,)},
     m(b"Error opening file."), 1, P_UNTOUCHED, ("posix", "native")),
    ("closed stderr as an output", "parlow", ("in.dcs", "L", "/dev/stderr"), {"closed": (2,)},
     m(b"Error creating right channel file."), 1, {"L": b""}, ("posix", "native")),
    ("closed stdin as the left input", "kestry", ("/dev/stdin", "cr.dcs", "out"),
     {"closed": (0,)}, m(b"Error opening left channel file."), 1, K_UNTOUCHED,
     ("posix", "native")),
    ("closed stdin as the right input", "kestry", ("cl.dcs", "/dev/stdin", "out"),
     {"closed": (0,)}, m(b"Error opening right channel file."), 1, K_UNTOUCHED,
     ("posix", "native")),
    ("closed stderr as the output", "kestry", ("cl.dcs", "cr.dcs", "/dev/stderr"),
     {"closed": (2,)}, m(b"Erro creating output file."), 1, K_UNTOUCHED, ("posix", "native")),

    ("first output is /dev/full", "parlow", ("in.dcs", "/dev/full", "R"), {},
     m(b"Error during the write of left channel file."), 1, {"R": b""}, ("posix",)),
    ("first output links to /dev/full", "parlow", ("in.dcs", "full-link", "R"), {},
     m(b"Error during the write of left channel file."), 1, {"R": b""}, ("posix",)),
    ("output is /dev/full", "kestry", ("cl.dcs", "cr.dcs", "/dev/full"), {},
     m(b"Error writing on output file."), 1, {}, ("posix",)),
    ("output links to /dev/full", "kestry", ("cl.dcs", "cr.dcs", "full-link"), {},
     m(b"Error writing on output file."), 1, {}, ("posix",)),
    # ulimit -f 100 in a shell that leaves SIGXFSZ at its default.
    ("file size limit, SIGXFSZ at its default", "parlow", ("big.dcs", "L", "R"),
     {"limit_fsize": 102400, "sigxfsz_default": True},
     m(b"Error during the write of left channel file."), 1,
     {"L": BIG_LEFT[:102400], "R": b""}, ("posix", "native")),
    ("file size limit, SIGXFSZ at its default", "kestry", ("bl.dcs", "br.dcs", "out"),
     {"limit_fsize": 102400, "sigxfsz_default": True}, m(b"Error writing on output file."), 1,
     {"out": BIG_JOINED[:102400]}, ("posix", "native")),
    ("output read by a reader that leaves", "parlow", "{} big.dcs >(head -c 1 >/dev/null) R",
     {}, m(b"Error during the write of left channel file."), 1, {"R": b""}, ("posix", "native")),
    ("output read by a reader that leaves", "kestry", "{} bl.dcs br.dcs >(head -c 1 >/dev/null)",
     {}, m(b"Error writing on output file."), 1, {}, ("posix", "native")),

    # Devices measure 0 and never end: they hold no stream. Were one read
    # as a stream, it would stop at the address-space limit, with no
    # temporary file (TMPDIR names none) to fill a disk.
    ("/dev/zero as the input", "parlow", ("/dev/zero", "L", "R"), DEVICE_LIMITS,
     PARLOW_DONE, 0, {"L": b"", "R": b""}, ("posix", "limit")),
    ("/dev/urandom as the input", "parlow", ("/dev/urandom", "L", "R"), DEVICE_LIMITS,
     PARLOW_DONE, 0, {"L": b"", "R": b""}, ("posix", "limit")),
    ("/dev/zero as the left input", "kestry", ("/dev/zero", "cr.dcs", "out"),
     DEVICE_LIMITS, KESTRY_DONE, 0, {"out": b""}, ("posix", "limit")),
    ("/dev/urandom as the left input", "kestry", ("/dev/urandom", "cr.dcs", "out"),
     DEVICE_LIMITS, KESTRY_DONE, 0, {"out": b""}, ("posix", "limit")),

    ("names outside any ANSI code page", "parlow", NAMES[:3], {}, PARLOW_DONE, 0,
     {NAMES[1]: LEFT, NAMES[2]: RIGHT}, ()),
    ("names outside any ANSI code page", "kestry", (NAMES[1], NAMES[2], NAMES[3]), {},
     KESTRY_DONE, 0, {NAMES[3]: join_model(CL, CR)}, ()),
]

SKIPS = {"posix": WINDOWS, "native": PORTABLE, "limit": SANITIZED or WINDOWS}


class Common(Case):
    def reset(self):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        for name, data in FILES.items():
            self.put(name, data)
        if not WINDOWS:
            os.symlink("/dev/full", self.path("full-link"))

    def go(self, prog, args, opts):
        exe = PARLOW if prog == "parlow" else KESTRY
        opts = dict(opts)
        if isinstance(args, str):  # a shell command line
            cmd = args.format(" ".join(shlex.quote(a) for a in LAUNCHER + [exe]))
            p = subprocess.run(["bash", "-c", cmd], cwd=self.dir, stdout=subprocess.PIPE,
                               timeout=60)
            return Result(p.stdout, p.returncode)
        out = opts.pop("stdout", None)
        if out == "full":
            with open("/dev/full", "wb") as f:
                return run(exe, *args, cwd=self.dir, stdout=f, **opts)
        if out == "gone":
            r, w = os.pipe()
            os.close(r)
            try:
                return run(exe, *args, cwd=self.dir, stdout=w, **opts)
            finally:
                os.close(w)
        return run(exe, *args, cwd=self.dir, **opts)

    def test_table(self):
        for name, prog, args, opts, out, rc, files, needs in ROWS:
            with self.subTest(f"{prog}: {name}"):
                skip = [n for n in needs if SKIPS[n]]
                if skip:
                    continue
                self.reset()
                self.assertRun(self.go(prog, args, opts), out, rc)
                self.assertFiles(files)


if __name__ == "__main__":
    main()
