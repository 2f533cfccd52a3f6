"""The progress line of DCS_PROGRESS=1, under a real terminal (a pty as
both standard output and standard error): shown on slow runs, and erased
so that the screen ends with the closing line or the message alone; and
never a byte of it where it is not asked for or standard error is no
terminal."""
import hashlib
import os
import subprocess
import threading
import time
import unittest

from harness import (KESTRY, KESTRY_DONE, LAUNCHER, M_CREATE_LEFT, PARLOW, PARLOW_DONE,
                     PAIR, PORTABLE, Case, main, needs)

CHUNK = 8 << 20  # whole pairs
SHOWN = (PORTABLE, "the plain standard C++ build cannot tell a terminal, and shows no line")


def chunk(i, base=os.urandom(CHUNK)):
    """Chunk i of a slow stream: one random chunk, marked with i."""
    return i.to_bytes(8, "little") + base[8:]


def channel_digest(chunks, c):
    """The digest of channel c of the chunks, in order."""
    h = hashlib.sha256()
    for i in range(chunks):
        data = chunk(i)
        for off in range(c * PAIR // 2, CHUNK, PAIR):
            h.update(data[off:off + PAIR // 2])
    return h.hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for part in iter(lambda: f.read(1 << 22), b""):
            h.update(part)
    return h.hexdigest()


def screen(raw):
    """What a terminal shows after raw: carriage returns go back to the
    start of the line, line feeds down a line; trailing blanks dropped."""
    rows, row, col = [[]], 0, 0
    for ch in raw.decode("utf-8", "replace"):
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row += 1
            col = 0  # the terminal's own line discipline makes it CR LF
            if row == len(rows):
                rows.append([])
        else:
            line = rows[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = ch
            col += 1
    text = ["".join(r).rstrip() for r in rows]
    while text and not text[-1]:
        text.pop()
    return "\n".join(text)


@needs("posix")
class Terminal(Case):
    def run_on_terminal(self, prog, args, chunks, pause, env, stderr_tty=True):
        """prog with args in the scratch folder, its stdin a stream of
        chunks, one every pause seconds, its stdout (and stderr) a pty;
        what the terminal received, stderr where it is not the pty, and
        the status."""
        master, slave = os.openpty()
        got, err = [], []

        def take():
            while True:
                try:
                    b = os.read(master, 65536)
                except OSError:  # the other side has closed
                    break
                if not b:
                    break
                got.append(b)

        p = subprocess.Popen(LAUNCHER + [prog] + list(args), cwd=self.dir, stdin=subprocess.PIPE,
                             stdout=slave,
                             stderr=slave if stderr_tty else subprocess.PIPE,
                             env=self.env(**env))
        os.close(slave)
        reader = threading.Thread(target=take)
        reader.start()
        errs = None
        if not stderr_tty:
            errs = threading.Thread(target=lambda: err.append(p.stderr.read()))
            errs.start()
        try:
            for i in range(chunks):
                p.stdin.write(chunk(i))
                p.stdin.flush()
                time.sleep(pause)
            p.stdin.close()
        except BrokenPipeError:
            pass
        rc = p.wait(timeout=300)
        reader.join()
        os.close(master)
        if errs is not None:
            errs.join()
            p.stderr.close()
        return b"".join(got), (err[0] if err else None), rc

    @unittest.skipIf(*SHOWN)
    def test_shown_then_erased(self):
        # A 512 MiB stream past a 64 MiB budget, read over about two
        # seconds: read in to the temporary file, then split.
        raw, _, rc = self.run_on_terminal(PARLOW, ["/dev/stdin", "l.dcs", "r.dcs"], 64, 0.03,
                                          {"DCS_PROGRESS": "1", "DCS_MEMORY": "64M"})
        self.assertEqual(rc, 0)
        self.assertIn(b"/dev/stdin: reading in ", raw)
        self.assertIn(b" MiB/s", raw)
        self.assertEqual(screen(raw), PARLOW_DONE.decode())
        for name, c in (("l.dcs", 0), ("r.dcs", 1)):
            self.assertEqual(file_digest(self.path(name)), channel_digest(64, c), name)

    @unittest.skipIf(*SHOWN)
    def test_joining(self):
        right = b"".join(chunk(i) for i in range(4))
        self.put("right.dcs", right * 4)
        raw, _, rc = self.run_on_terminal(KESTRY, ["/dev/stdin", "right.dcs", "out.dcs"], 16,
                                          0.1, {"DCS_PROGRESS": "1"})
        self.assertEqual(rc, 0)
        self.assertIn(b"/dev/stdin: reading in ", raw)
        self.assertEqual(screen(raw), KESTRY_DONE.decode())
        self.assertEqual(os.path.getsize(self.path("out.dcs")), 2 * 16 * CHUNK)

    @unittest.skipIf(*SHOWN)
    def test_failure_ends_with_its_message_alone(self):
        raw, _, rc = self.run_on_terminal(PARLOW, ["/dev/stdin", "no/l.dcs", "r.dcs"], 16, 0.1,
                                          {"DCS_PROGRESS": "1"})
        self.assertEqual(rc, 1)
        self.assertIn(b"reading in", raw)
        self.assertEqual(screen(raw), M_CREATE_LEFT.decode().strip())
        self.assertFalse(os.path.exists(self.path("r.dcs")))

    def test_nothing_unless_asked_for_on_a_terminal(self):
        # Each as slow as the runs above, past the second that shows it.
        for name, env, stderr_tty in (("unset", {}, True),
                                      ("0", {"DCS_PROGRESS": "0"}, True),
                                      ("yes", {"DCS_PROGRESS": "yes"}, True),
                                      ("stderr a pipe", {"DCS_PROGRESS": "1"}, False)):
            with self.subTest(name):
                raw, err, rc = self.run_on_terminal(PARLOW, ["/dev/stdin", "l.dcs", "r.dcs"],
                                                    8, 0.17, env, stderr_tty)
                self.assertEqual((raw, rc), (PARLOW_DONE.replace(b"\n", b"\r\n"), 0))
                if err is not None:
                    self.assertEqual(err, b"")


if __name__ == "__main__":
    main()
