"""The examples of both manual pages and the README's recipes, run as a user
would run them: by the programs' names on PATH, in a folder of a few small
recordings, each example twice.

No example may write over an input or read its own outputs: after both runs
every recording is as it was, every output holds what the programs must make
of its inputs, nothing else has appeared, and the second run has changed
nothing. The recipe that checks a split against its original must tell a
split that matches from one that does not, and say so of a tail that no
channel file holds, for names that start with "-" too; the GNU parallel
recipe runs over a stand-in for ssh with names that hold spaces, quotes and
parentheses, and must name each failed file with its message.

README blocks are those after a line "<!-- run by tests/test_examples.py -->";
manual page blocks are every literal display under EXAMPLES, of the pages
as man shows them (without their ".if r windows" blocks).

The Windows build's pages, made for the zip from the same sources, and the
Windows guide are read as the zip holds them (the guide's code blocks from
docs/windows.md, which WINDOWS.txt must hold as plain text): no word of
POSIX shells, TMPDIR or /tmp there, and their cmd examples run by wine's
cmd, the check of a split on one that matches and ones that do not.
"""
import gzip
import html.parser
import os
import random
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import (BLOCK, FC_STANDIN, LAUNCHER, OLD, PAIR, PARLOW, WINDOWS, Case, Gigabytes,
                     half, join_model, main, rand_bytes, slow, split_model)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
README = os.path.join(ROOT, "README.md")
GUIDE = os.path.join(ROOT, "docs", "windows.md")
PAGES = [os.path.join(ROOT, "man", p) for p in ("parlow.1", "kestry.1")]
MARKER = "<!-- run by tests/test_examples.py -->"

# The few escapes that a literal display in the pages may hold.
ROFF_ESCAPES = {"e": "\\", "&": "", "-": "-", "(aq": "'", "(dq": '"', "(ga": "`",
                "(ti": "~", "(ha": "^"}


def unroff(line, where):
    """A line of a literal display as the reader sees it."""
    out, i = [], 0
    while i < len(line):
        if line[i] != "\\":
            out.append(line[i])
            i += 1
            continue
        for esc, text in ROFF_ESCAPES.items():
            if line.startswith(esc, i + 1):
                out.append(text)
                i += 1 + len(esc)
                break
        else:
            raise ValueError(f"{where}: an escape this test cannot read: {line[i:i + 4]!r}")
    return "".join(out)


# The pages' conditional blocks: the Windows page's own, and what it
# leaves out.
ONLY_WINDOWS = ".if r windows \\{\\"
NOT_WINDOWS = ".if !r windows \\{\\"
END_IF = ".\\}"


def page_examples(path):
    """Every literal display under EXAMPLES of the manual page at path, as
    man shows it: without the Windows page's own blocks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks, block, section, inside = [], None, None, None
    for n, line in enumerate(lines, 1):
        where = f"{os.path.basename(path)}:{n}"
        if line in (ONLY_WINDOWS, NOT_WINDOWS, END_IF):
            if (inside is None) == (line == END_IF):
                raise ValueError(f"{where}: a conditional block this test cannot read")
            inside = None if line == END_IF else line
        elif inside == ONLY_WINDOWS:
            continue
        elif line.startswith(".Sh "):
            section = line[4:].strip()
        elif section != "EXAMPLES":
            continue
        elif line.startswith(".Bd") and "-literal" in line.split():
            block = []
        elif line.startswith(".Ed"):
            blocks.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            if line.startswith((".", "'")):
                raise ValueError(f"{where}: a request inside a literal display: {line!r}")
            block.append(unroff(line, where))
    return blocks


def readme_examples():
    """Every shell block of the README marked for this test."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return re.findall(re.escape(MARKER) + r"\s*(?:<!--.*?-->\s*)*```sh\n(.*?)```", text, re.S)


def guide_blocks(kind):
    """Every block of the Windows guide fenced as kind ("bat", "powershell")."""
    with open(GUIDE, encoding="utf-8") as f:
        return re.findall(r"^```" + kind + r"\n(.*?)^```", f.read(), re.S | re.M)


class _Pre(html.parser.HTMLParser):
    """The text of a page, and its preformatted blocks under EXAMPLES."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text, self.blocks = [], []
        self._pre = self._heading = None
        self._section = ""

    def handle_starttag(self, tag, attrs):
        if tag == "pre":
            self._pre = []
        elif tag in ("h1", "h2"):
            self._heading = []

    def handle_endtag(self, tag):
        if tag == "pre" and self._pre is not None:
            if self._section == "EXAMPLES":
                self.blocks.append("".join(self._pre).strip("\n") + "\n")
            self._pre = None
        elif tag in ("h1", "h2") and self._heading is not None:
            self._section = "".join(self._heading).strip()
            self._heading = None

    def handle_data(self, data):
        self.text.append(data)
        for part in (self._pre, self._heading):
            if part is not None:
                part.append(data)


def windows_page(name):
    """The Windows build's page NAME.html: its text, and its examples."""
    path = os.path.join(os.path.dirname(os.path.abspath(PARLOW)), name + ".html")
    if not os.path.exists(path):
        raise unittest.SkipTest("the build made no HTML pages (neither mandoc nor groff's html "
                                "device)")
    parser = _Pre()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return " ".join("".join(parser.text).split()), parser.blocks


def is_powershell(block):
    """A PowerShell block: a variable or a cmdlet (Verb-Noun) in it."""
    return re.search(r"\$\w|\b[A-Z][a-z]+-[A-Z][a-z]+", block) is not None


def batch(blocks):
    """cmd blocks as one batch file: its loop variables doubled, as the
    guide and the pages say, the variables set (%f%) as they are; the
    built programs and the stand-in fc first on PATH."""
    folders = [os.path.dirname(os.path.abspath(p)) for p in (FC_STANDIN, PARLOW) if p]
    script = "@echo off\r\nset PATH=" + "".join(windows_name(d) + ";" for d in folders)
    script += "%PATH%\r\n"
    for block in blocks:
        block = re.sub(r"%(~n)?([fl])\b(?!%)", r"%%\1\2", block)
        script += block.replace("\n", "\r\n")
    return script


def windows_name(path):
    """The name wine gives a host path on its Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def on_path():
    """The environment's PATH with the built programs' folder first."""
    return os.path.dirname(os.path.abspath(PARLOW)) + os.pathsep + os.environ["PATH"]


def uses_parallel(block):
    return re.search(r"(^|[|;&\s])parallel\s", block) is not None


def checks_a_split(block):
    return "cmp -n" in block


def makes_gigabytes(block):
    """The progress example, on a sparse recording of gigabytes."""
    return "truncate -s" in block


# The recordings of the scratch folder, each with a tail after its last
# whole pair: a join written over one would differ from it.
RNG = random.Random(1931)
TOP = {"take1": rand_bytes(RNG, 3 * PAIR + 1000),
       "take2": rand_bytes(RNG, 2 * PAIR + 20000),
       "take 3 (b)": rand_bytes(RNG, PAIR + 5)}
COMPRESSED = {"take2"}  # kept as NAME.dcs.gz only
TAKES = {"takes/a": rand_bytes(RNG, 4 * PAIR + 77),
           "takes/take 2 (b)/c d": rand_bytes(RNG, 2 * PAIR + 3)}
# Channel files whose recording is not at hand, the left one compressed.
TAKE4 = split_model(rand_bytes(RNG, 2 * PAIR + 900), half(2 * PAIR + 900))


class Folder(Case):
    """A scratch folder of recordings, and what the programs must make of
    them."""

    def make_recordings(self):
        os.makedirs(self.path("takes/take 2 (b)"))
        inputs = {}
        for stem, data in TOP.items():
            if stem in COMPRESSED:
                inputs[stem + ".dcs.gz"] = gzip.compress(data, mtime=0)
            else:
                inputs[stem + ".dcs"] = data
        for stem, data in TAKES.items():
            inputs[stem + ".dcs"] = data
        inputs["take4-left.dcs.gz"] = gzip.compress(TAKE4[0], mtime=0)
        inputs["take4-right.dcs"] = TAKE4[1]
        for name, data in inputs.items():
            self.put(name, data)
        return inputs

    def expected_outputs(self):
        """Every file an example may make: name -> its bytes."""
        out = {}
        for stem, data in {**TOP, **TAKES}.items():
            left, right = split_model(data, half(len(data)))
            out[stem + "-left.dcs"], out[stem + "-right.dcs"] = left, right
            if stem in TOP:
                out[f"joined/{stem}.dcs"] = join_model(left, right)
        out["joined/take4.dcs"] = join_model(*TAKE4)
        return out

    def tree(self):
        """Every file under the scratch folder: relative name -> bytes."""
        files = {}
        for folder, _, names in os.walk(self.dir):
            for n in names:
                full = os.path.join(folder, n)
                with open(full, "rb") as f:
                    files[os.path.relpath(full, self.dir)] = f.read()
        return files

    def run_block(self, block, env=None, strict=True, timeout=60):
        """block in bash in the scratch folder, the programs on PATH; strict:
        stop at the first command that fails, as set -e does."""
        env = env or self.env(PATH=on_path())
        argv = ["bash", "-e", "-c", block] if strict else ["bash", "-c", block]
        return subprocess.run(argv, cwd=self.dir, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)


@unittest.skipIf(WINDOWS, "the examples are POSIX shell")
@unittest.skipIf(bool(LAUNCHER), "the examples run the programs by name, without a launcher")
class Examples(Folder):
    def test_blocks_are_found(self):
        for page in PAGES:
            self.assertTrue(page_examples(page), f"{page}: no example")
        blocks = readme_examples()
        self.assertTrue(any("xargs" in b for b in blocks), "the README's xargs recipe is not marked")
        self.assertTrue(any(uses_parallel(b) for b in blocks),
                        "the README's GNU parallel recipe is not marked")
        self.assertTrue(any(checks_a_split(b) for b in blocks),
                        "the README's check of a split is not marked")
        self.assertTrue(any(checks_a_split(b) for b in page_examples(PAGES[0])),
                        "parlow(1) has no check of a split")
        self.assertTrue(any(makes_gigabytes(b) for b in blocks),
                        "the README's progress example is not marked")

    def test_every_example_twice(self):
        """parlow(1)'s examples, then kestry(1)'s, then the README's, all in
        one folder, and then all of them again."""
        blocks = [b for p in PAGES for b in page_examples(p)]
        blocks += [b for b in readme_examples() if not uses_parallel(b) and not makes_gigabytes(b)]
        inputs = self.make_recordings()
        expected = self.expected_outputs()
        after = []
        for round_ in (1, 2):
            for block in blocks:
                with self.subTest(round=round_, example=block):
                    p = self.run_block(block)
                    # take1 has a tail, which the check says no channel holds.
                    tail = len(TOP["take1"]) % PAIR
                    want = ((2, f"take1.dcs: its whole pairs come back, its last {tail} bytes "
                             "in no channel file\n") if checks_a_split(block) else (0, ""))
                    self.assertEqual((p.returncode, p.stderr.decode(errors="replace")), want,
                                     p.stdout)
            after.append(self.tree())
            for name, data in inputs.items():
                self.assertTrue(after[-1].get(name) == data,
                                f"round {round_}: the input {name} was written over")
            made = {n for n in after[-1] if n not in inputs}
            self.assertEqual(made - set(expected), set(),
                             f"round {round_}: files that no example should make (an example "
                             "read its own outputs?)")
            for name in sorted(made):
                self.assertTrue(after[-1][name] == expected[name], f"{name}: bytes differ")
        # Every recording was split, and every one at hand joined.
        for stem in list(TOP) + list(TAKES):
            self.assertIn(stem + "-left.dcs", after[-1])
        for stem in list(TOP) + ["take4"]:
            self.assertIn(f"joined/{stem}.dcs", after[-1])
        self.assertTrue(after[0] == after[1], "the second run changed the folder")

    def test_xargs_names_each_failure_with_its_message(self):
        recipe = [b for b in readme_examples() if "xargs" in b]
        self.assertEqual(len(recipe), 1, "one xargs recipe in the README")
        os.makedirs(self.path("takes/take 2 (b)"))
        self.put("takes/take 2 (b)/ok.dcs", rand_bytes(RNG, PAIR + 9))
        for stem in ("takes/g", "takes/take 2 (b)/h (1)"):
            self.put(stem + ".dcs", rand_bytes(RNG, PAIR))
            os.mkdir(self.path(stem + "-left.dcs"))
        self.put("takes/k-right.dcs", OLD)
        os.mkdir(self.path("takes/k.dcs"))  # no file: find leaves it out
        p = self.run_block(recipe[0], strict=False)
        self.assertEqual(p.returncode, 123, p.stderr)
        self.assertEqual(sorted(p.stderr.decode().splitlines()),
                         ["parlow failed on takes/g.dcs: Error creating left channel file.",
                          "parlow failed on takes/take 2 (b)/h (1).dcs: "
                          "Error creating left channel file."])
        self.assertEqual(p.stdout, b"")
        self.assertFiles({"takes/k-right.dcs": OLD})


@slow
@unittest.skipIf(WINDOWS, "the example is POSIX shell")
@unittest.skipIf(bool(LAUNCHER), "the example runs parlow by name, without a launcher")
class LongExample(Gigabytes, Folder):
    """The README's progress example, on a recording of gigabytes so that
    a terminal shows the line: it runs as it stands and leaves nothing
    behind; off a terminal it prints nothing but the closing line."""

    def test_progress_example(self):
        blocks = [b for b in readme_examples() if makes_gigabytes(b)]
        self.assertEqual(len(blocks), 1, "one progress example in the README")
        p = self.run_block(blocks[0], timeout=600)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, b"Done.\n(block size = 16384)", b""))
        self.assertEqual(self.listing(), [])


@unittest.skipIf(WINDOWS, "the recipe is bash")
@unittest.skipIf(bool(LAUNCHER), "the recipe runs kestry by name, without a launcher")
class CheckSplit(Folder):
    """The recipe that compares a split with its original through kestry,
    without writing the join to disk, as the README and parlow(1) give it."""

    def recipes(self):
        found = {"README": [b for b in readme_examples() if checks_a_split(b)],
                 "parlow(1)": [b for b in page_examples(PAGES[0]) if checks_a_split(b)]}
        for where, blocks in found.items():
            self.assertEqual(len(blocks), 1, f"{where}: one check of a split")
        return {where: blocks[0] for where, blocks in found.items()}

    def setup_take(self, name, data):
        """name holding data, split into its channel files."""
        stem = name[:-len(".dcs")]
        self.put(name, data)
        for n in (stem + "-left.dcs", stem + "-right.dcs"):
            self.remove(n)
        subprocess.run([os.path.abspath(PARLOW), name, stem + "-left.dcs", stem + "-right.dcs"],
                       cwd=self.dir, stdout=subprocess.DEVNULL, check=True)
        return self.tree()

    def run_for(self, recipe, name):
        """The recipe with its f= line set to name, as a user would edit it."""
        line = "f=take1.dcs\n"
        self.assertEqual(recipe.count(line), 1, "the recipe names its original in one line")
        return self.run_block(recipe.replace(line, f"f={shlex.quote(name)}\n"), strict=False)

    def test_names_and_lengths(self):
        # Names that start with "-", which cmp would take for options; an
        # original with a tail that no channel file holds has status 2 and
        # says so, one shorter than a pair (all tail) too.
        rng = random.Random(8)
        for name, length, status, says in (
                ("take1.dcs", 3 * PAIR, 0, None),
                ("-take.dcs", 3 * PAIR, 0, None),
                ("--x y.dcs", 2 * PAIR + 1000, 2, "its last 1000 bytes"),
                ("-one.dcs", 2 * PAIR + 1, 2, "its last byte"),
                ("-n.dcs", 2 * PAIR + BLOCK, 2, "its last 16384 bytes"),
                ("-short.dcs", PAIR - 1, 2, "its last 32767 bytes")):
            for where, recipe in self.recipes().items():
                with self.subTest(where, name=name, length=length):
                    before = self.setup_take(name, rand_bytes(rng, length))
                    p = self.run_for(recipe, name)
                    if says is None:
                        want = (f"Done.\n{name}: all its {length} bytes come back\n", "")
                    else:
                        want = ("Done.\n", f"{name}: its whole pairs come back, {says} in no "
                                "channel file\n")
                    self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()),
                                     (status, *want))
                    self.assertTrue(self.tree() == before, "the check wrote a file")

    def test_mismatch(self):
        name, data = "-take.dcs", TOP["take1"]
        for where, recipe in self.recipes().items():
            with self.subTest(where, split="a byte of the right channel differs"):
                before = self.setup_take(name, data)
                right = bytearray(before["-take-right.dcs"])
                right[BLOCK + 7] ^= 1
                self.put("-take-right.dcs", bytes(right))
                p = self.run_for(recipe, name)
                self.assertEqual((p.returncode, p.stdout), (1, b"Done.\n"))
                self.assertIn(b"differ", p.stderr)
                self.assertTrue(p.stderr.endswith(
                    b"-take.dcs: its split does not give back its whole pairs\n"), p.stderr)
            with self.subTest(where, split="the right channel is missing"):
                # kestry's message ends its own line: no blank line after it.
                self.setup_take(name, data)
                self.remove("-take-right.dcs")
                p = self.run_for(recipe, name)
                self.assertEqual((p.returncode, p.stdout), (1, b"Error opening right channel file.\n"))
                self.assertTrue(p.stderr.endswith(
                    b"-take.dcs: its split does not give back its whole pairs\n"), p.stderr)
            with self.subTest(where, split="only the tail of the original differs"):
                # The tail is in no channel file: the check cannot see it.
                self.setup_take(name, data)
                self.put(name, data[:-1] + bytes([data[-1] ^ 1]))
                p = self.run_for(recipe, name)
                self.assertEqual(p.returncode, 2, p.stdout)
                self.assertIn(b"its last 1000 bytes in no channel file", p.stderr)


@unittest.skipUnless(WINDOWS and LAUNCHER, "the Windows build, run by wine")
@unittest.skipUnless(FC_STANDIN, "needs the stand-in for fc, built with the tests")
class WindowsFolder(Case):
    """A scratch folder of recordings for the Windows examples, run there
    as one batch file by wine's cmd."""
    rng = random.Random(34)
    TAKE1 = rand_bytes(rng, 3 * PAIR + 1000)
    TAKES = {"takes/a b.dcs": rand_bytes(rng, 2 * PAIR + 5),
             "takes/-x.dcs": rand_bytes(rng, PAIR),
             "takes/t\u00e4ke (2).dcs": rand_bytes(rng, BLOCK + 3)}

    def make_recordings(self):
        os.mkdir(self.path("takes"))
        self.put("take1.dcs", self.TAKE1)
        for name, data in self.TAKES.items():
            self.put(name, data)

    def split_folder(self):
        """What the folder loop makes of takes: name -> bytes."""
        want = {}
        for name, data in self.TAKES.items():
            stem = "split/" + os.path.basename(name)[:-len(".dcs")]
            want[stem + "-left.dcs"], want[stem + "-right.dcs"] = split_model(data, half(len(data)))
        return want

    def cmd(self, script, name="run.bat"):
        """script as a batch file run by wine's cmd; its status and its
        standard output, text."""
        with open(self.path(name), "w", encoding="utf-8", newline="") as f:
            f.write(script)
        p = subprocess.run(LAUNCHER + ["cmd", "/c", name], cwd=self.dir,
                           env=self.env(LC_ALL="C.UTF-8"), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        os.remove(self.path(name))
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def assertTake1(self, out, joined):
        """take1.dcs split, checked (its tail in no channel file) and joined back as joined,
        the folder split beside it: every file as it must be. Returns them."""
        self.assertIn("\r\ntake1.dcs: its whole pairs come back, its tail in no channel file\r\n",
                      out)
        left, right = split_model(self.TAKE1, half(len(self.TAKE1)))
        want = {"take1.dcs": self.TAKE1, "take1-left.dcs": left, "take1-right.dcs": right,
                joined: join_model(left, right), **self.split_folder()}
        self.assertFiles(want)
        return want

    def assertLoopLines(self, out):
        # cmd echoes a name in the console's code page: the ASCII ones here.
        for name in (n for n in self.TAKES if n.isascii()):
            self.assertIn(name.replace("/", "\\") + ": \r\nDone.\r\n(block size = 16384)\r\n",
                          out)


class WindowsGuide(WindowsFolder):
    """The cmd examples of the Windows guide, in the guide's order, as one
    batch file run by wine's cmd, its check of a split with a stand-in for
    fc (wine's compares nothing). Its PowerShell blocks cannot run here.
    The zip's WINDOWS.txt is the guide as plain text."""

    def test_cmd_examples(self):
        blocks = guide_blocks("bat")
        self.assertTrue(guide_blocks("powershell"), "the guide has no PowerShell example")
        self.assertTrue(any("fc /b" in b for b in blocks), "the guide has no check with fc /b")
        self.assertTrue(any("for %f in" in b for b in blocks), "the guide has no folder loop")
        self.make_recordings()
        status, out = self.cmd(batch(blocks))
        self.assertEqual(status, 0, out)
        self.assertLoopLines(out)
        want = self.assertTake1(out, "take1-joined.dcs")
        self.assertEqual(self.listing(),
                         sorted([n for n in want if "/" not in n] + ["split", "takes"]))

    def test_piped_input(self):
        # The guide says a pipe cannot reach the programs from cmd: the
        # console's names give the open message, and no output is made.
        self.put("take1.dcs", self.TAKE1)
        for name in ("CON", "CONIN$"):
            with self.subTest(name):
                status, out = self.cmd(f"@echo off\r\ntype take1.dcs | {windows_name(PARLOW)} "
                                       f"{name} l.dcs r.dcs\r\n")
                self.assertEqual(out, "Error opening file.\r\n")
                self.assertEqual(self.listing(), ["take1.dcs"])

    def test_plain_text(self):
        path = os.path.join(os.path.dirname(os.path.abspath(PARLOW)), "WINDOWS.txt")
        with open(path, "rb") as f:
            text = f.read()
        self.assertNotIn(b"`", text, "Markdown's code marks in the plain text")
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a line end that is not CR LF")
        lines = text.decode("utf-8").split("\r\n")
        self.assertEqual(lines[:2], ["parlow and kestry on Windows", "=" * 28])
        for block in guide_blocks("bat") + guide_blocks("powershell"):
            with self.subTest(block=block):
                self.assertIn("\r\n".join("    " + b for b in block.splitlines()),
                              "\r\n".join(lines))


class WindowsPages(WindowsFolder):
    """The Windows build's pages, as the zip holds them: Windows words
    only, and their cmd examples, parlow's then kestry's, run by wine's
    cmd in one batch file."""

    def test_words(self):
        for name in ("parlow", "kestry"):
            with self.subTest(name):
                text, blocks = windows_page(name)
                for word in ("TMPDIR", "/tmp", "ulimit", "control group", "bash", "/dev/",
                             "Linux", "FIFO"):
                    self.assertNotIn(word, text)
                self.assertIn("TMP", text)
                self.assertIn("%TMP%", text)
                self.assertTrue([b for b in blocks if is_powershell(b)], "no PowerShell example")
                self.assertTrue([b for b in blocks if not is_powershell(b)], "no cmd example")

    def test_cmd_examples(self):
        blocks = [b for name in ("parlow", "kestry") for b in windows_page(name)[1]
                  if not is_powershell(b)]
        self.make_recordings()
        status, out = self.cmd(batch(blocks))
        self.assertEqual(status, 0, out)
        self.assertLoopLines(out)
        self.assertTake1(out, "joined/take1.dcs")
        self.assertEqual(self.listing(), ["joined", "split", "take1-left.dcs", "take1-right.dcs",
                                          "take1.dcs", "takes"])


class WindowsCheckSplit(WindowsFolder):
    """The cmd check of a split, as the guide and parlow's Windows page
    give it, with a stand-in for fc: one line for each of its outcomes,
    and nothing left of its own files."""

    def recipes(self):
        pages = [b for b in windows_page("parlow")[1] if "fc /b" in b and not is_powershell(b)]
        found = {"the guide": [b for b in guide_blocks("bat") if "fc /b" in b],
                 "parlow.html": pages}
        for where, blocks in found.items():
            self.assertEqual(len(blocks), 1, f"{where}: one check of a split in cmd")
        return {where: blocks[0] for where, blocks in found.items()}

    def test_outcomes(self):
        # Each case in a folder of its own, all of them in one batch file
        # for each recipe: wine starts slowly.
        rng = random.Random(35)
        line = "set f=take1\n"
        cases = []
        for name, length, damage, says in (
                ("take1", 3 * PAIR, None, "all its bytes come back"),
                ("take 2", 2 * PAIR, None, "all its bytes come back"),
                ("-t", 2 * PAIR + 1, None,
                 "its whole pairs come back, its tail in no channel file"),
                ("short", PAIR - 1, None,
                 "its whole pairs come back, its tail in no channel file"),
                ("take1", 3 * PAIR + 1000, "a byte of the right channel",
                 "its split does not give back its whole pairs"),
                ("take1", 3 * PAIR, "the right channel missing",
                 "its split does not give back its whole pairs"),
                ("take1", 3 * PAIR, "a left channel a block short",
                 "its split does not give back its whole pairs")):
            data = rand_bytes(rng, length)
            left, right = split_model(data, half(length))
            files = {f"{name}.dcs": data, f"{name}-left.dcs": left, f"{name}-right.dcs": right}
            if damage == "a byte of the right channel":
                files[f"{name}-right.dcs"] = right[:7] + bytes([right[7] ^ 1]) + right[8:]
            elif damage == "the right channel missing":
                del files[f"{name}-right.dcs"]
            elif damage == "a left channel a block short":
                files[f"{name}-left.dcs"] = left[:-BLOCK]
            cases.append((name, length, damage, says, files))
        for where, recipe in self.recipes().items():
            with self.subTest(where):
                self.assertEqual(recipe.count(line), 1, "the recipe sets f in one line")
                for n in self.listing():
                    shutil.rmtree(self.path(n))
                script = []
                for i, (name, _, _, _, files) in enumerate(cases):
                    os.mkdir(self.path(f"c{i}"))
                    for n, d in files.items():
                        self.put(f"c{i}/{n}", d)
                    script += [f"cd c{i}\n", recipe.replace(line, f"set f={name}\n"), "cd ..\n"]
                status, out = self.cmd(batch(script))
                self.assertEqual((status, out.splitlines()),
                                 (0, [f"{name}.dcs: {says}" for name, _, _, says, _ in cases]))
                for i, (name, length, damage, _, files) in enumerate(cases):
                    with self.subTest(where, name=name, length=length, damage=damage):
                        self.assertFiles({f"c{i}/{n}": d for n, d in files.items()})
                        self.assertEqual(sorted(os.listdir(self.path(f"c{i}"))), sorted(files))


# A stand-in for ssh: runs the command here, as sh -c would on the far
# side, in a home folder of the host's own under $REMOTE_ROOT.
FAKE_SSH = r"""#!/bin/sh
# sshd gives the remote command the user's login shell, which parallel's
# worker on the other side runs the job with.
SHELL=/bin/sh
export SHELL
host=
while [ $# -gt 0 ]; do
	case $1 in
	-[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
	--) shift; [ -n "$host" ] && break ;;
	-*) shift ;;
	*) if [ -z "$host" ]; then host=$1; shift; else break; fi ;;
	esac
done
mkdir -p "$REMOTE_ROOT/$host" && cd "$REMOTE_ROOT/$host" || exit 255
exec sh -c "$*"
"""


@unittest.skipIf(WINDOWS, "the recipe is POSIX shell")
@unittest.skipIf(bool(LAUNCHER), "the recipe runs parlow by name, without a launcher")
@unittest.skipUnless(shutil.which("parallel"), "needs GNU parallel (Debian package parallel)")
@unittest.skipUnless(shutil.which("rsync"), "needs rsync (Debian package rsync)")
class Parallel(Folder):
    """The README's GNU parallel recipe, as it stands, over hosts that a
    stand-in for ssh runs here, each in a folder of its own."""

    def setUp(self):
        super().setUp()
        home = tempfile.TemporaryDirectory(prefix="dcs-home-")
        self.addCleanup(home.cleanup)
        self._home = home.name
        with open(os.path.join(self._home, "fakessh"), "w") as f:
            f.write(FAKE_SSH)
        os.chmod(os.path.join(self._home, "fakessh"), 0o755)
        os.makedirs(os.path.join(self._home, ".parallel"))
        # parallel's notice about citing it, acknowledged once per home.
        with open(os.path.join(self._home, ".parallel", "will-cite"), "w"):
            pass
        self.remote = os.path.join(self._home, "remote")

    def recipe(self):
        blocks = [b for b in readme_examples() if uses_parallel(b)]
        self.assertEqual(len(blocks), 1, "one GNU parallel recipe in the README")
        return blocks[0]

    def hosts(self, recipe):
        m = re.search(r"-S\s+(\S+)", recipe)
        self.assertIsNotNone(m, "the recipe names its hosts with -S")
        return [h.split("/")[-1] for h in m.group(1).split(",") if h.split("/")[-1] != ":"]

    def test_names_and_failures(self):
        recipe = self.recipe()
        hosts = self.hosts(recipe)
        self.assertTrue(hosts, "the recipe runs on other machines")
        streams = {"takes/a": rand_bytes(RNG, 3 * PAIR + 11),
                   "takes/take 2 (b)/c d": rand_bytes(RNG, 2 * PAIR + 3),
                   "takes/take 2 (b)/it's (2)": rand_bytes(RNG, PAIR + BLOCK + 1),
                   "takes/e f": rand_bytes(RNG, 5 * PAIR)}
        os.makedirs(self.path("takes/take 2 (b)"))
        for stem, data in streams.items():
            self.put(stem + ".dcs", data)
        # One recording whose left output cannot be created wherever it runs.
        self.put("takes/g.dcs", rand_bytes(RNG, PAIR))
        for home in [self.dir] + [os.path.join(self.remote, h) for h in hosts]:
            os.makedirs(os.path.join(home, "takes", "g-left.dcs"))
        env = self.env(PATH=on_path(), HOME=self._home, REMOTE_ROOT=self.remote,
                       PARALLEL_SSH=os.path.join(self._home, "fakessh"))
        env.pop("PARALLEL", None)
        for round_ in (1, 2):
            with self.subTest(round=round_):
                p = self.run_block(recipe, env=env, strict=False)
                self.assertEqual(p.returncode, 1, (p.stdout, p.stderr))
                lines = p.stdout.decode().splitlines()
                self.assertEqual(lines, ["takes/g.dcs\tError creating left channel file."],
                                 p.stderr)
                for stem, data in streams.items():
                    left, right = split_model(data, half(len(data)))
                    self.assertFiles({stem + ".dcs": data, stem + "-left.dcs": left,
                                      stem + "-right.dcs": right})
                # Nothing is left on the other machines but what was there.
                for h in hosts:
                    for folder, _, names in os.walk(os.path.join(self.remote, h)):
                        self.assertEqual(names, [], f"left on {h}: {folder}")


if __name__ == "__main__":
    main()
