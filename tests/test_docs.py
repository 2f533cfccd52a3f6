"""Every program message that the README, docs/ and the manual pages quote
is one that the programs print, byte for byte, misspellings included; and
every message each program prints is quoted in the README and in its manual
page; so too the line of a DCS_MEMORY that cannot be read."""
import glob
import os
import re
import unittest

import harness

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def texts(*names):
    """The messages of harness by these names, without their line end."""
    return {getattr(harness, n).decode().rstrip("\r\n") for n in names}


PARLOW = texts("M_OPEN", "M_TOO_LONG", "M_ALLOC", "M_READ", "M_CREATE_LEFT", "M_CREATE_RIGHT",
               "M_WRITE_LEFT", "M_WRITE_RIGHT", "M_CLOSE_LEFT", "M_CLOSE_RIGHT")
KESTRY = texts("M_OPEN_LEFT", "M_OPEN_RIGHT", "M_ALLOC_LEFT", "M_ALLOC_RIGHT", "M_READ_LEFT",
               "M_READ_RIGHT", "M_CREATE_OUT", "M_WRITE_OUT", "M_CLOSE_OUT")
LINES = {harness.PARLOW_USAGE.decode(), harness.KESTRY_USAGE.decode(), "Done.",
         "(block size = 16384)"}
KNOWN = PARLOW | KESTRY | LINES
# What a quote of a message starts with.
LOOKS_LIKE = re.compile(r"^(Err|Done|\(block size)")


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def markdown_quotes(name):
    """Code spans of a Markdown file that look like a message, their spaces
    as Markdown renders them."""
    text = re.sub(r"^```.*?^```", "", read(name), flags=re.S | re.M)
    spans = re.findall(r"`([^`]+)`", text)
    return {" ".join(s.split()) for s in spans if LOOKS_LIKE.match(s)}


def readme_quotes():
    return markdown_quotes("README.md")


def page_quotes(name):
    """Messages that a manual page quotes: the tags of its lists, and .Dq."""
    found = set()
    for line in read(os.path.join("man", name)).splitlines():
        m = re.match(r"\.(It|Dq)\s+(.*)$", line)
        if m and LOOKS_LIKE.match(m.group(2)):
            found.add(m.group(2).replace("\\&", "").strip())
    return found


class Quotes(unittest.TestCase):
    def test_readme(self):
        quotes = readme_quotes()
        self.assertTrue(quotes)
        self.assertEqual(quotes - KNOWN, set(), "quoted in the README, printed by neither program")
        self.assertEqual((PARLOW | KESTRY) - quotes, set(), "printed, and not in the README")

    def test_docs_folder(self):
        names = sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
        self.assertTrue(names)
        for path in names:
            name = os.path.relpath(path, ROOT)
            with self.subTest(name):
                self.assertEqual(markdown_quotes(name) - KNOWN, set(),
                                 "quoted, printed by neither program")

    def test_pages(self):
        for name, own in (("parlow.1", PARLOW), ("kestry.1", KESTRY)):
            with self.subTest(name):
                quotes = page_quotes(name)
                self.assertEqual(quotes - KNOWN, set(), "quoted, printed by neither program")
                self.assertEqual(own - quotes, set(), "printed, and not in the page")

    def test_memory_line(self):
        # Quoted with the value of its example: the README's code span, the
        # pages' literal line.
        line = re.compile(r"DCS_MEMORY=(\S+) is ignored:[^`\n]*")
        for name in ("README.md", os.path.join("man", "parlow.1"), os.path.join("man", "kestry.1")):
            with self.subTest(name):
                quoted = list(line.finditer(read(name)))
                self.assertEqual(len(quoted), 1, "the line quoted once")
                value = quoted[0].group(1).encode()
                self.assertEqual(quoted[0].group(0).encode(),
                                 harness.memory_ignored(value).rstrip(b"\r\n"))


if __name__ == "__main__":
    harness.main()
