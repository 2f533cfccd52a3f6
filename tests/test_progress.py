"""The progress line of DCS_PROGRESS=1, under a real terminal (a pty as
both standard output and standard error): shown on slow runs, and erased
so that the screen ends with the closing line or the message alone; and
never a byte of it where it is not asked for or standard error is no
terminal."""
import fcntl
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

from harness import (KESTRY, KESTRY_DONE, LAUNCHER, M_CREATE_LEFT, PAIR, PARLOW, PARLOW_DONE,
                     PORTABLE, Case, main, needs, slow)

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


def own_terminal():
    """In the child: its standard output, the pty, made its controlling
    terminal, with the child's group in the foreground, as a shell does."""
    os.setsid()
    fcntl.ioctl(1, termios.TIOCSCTTY, 0)


class Screen:
    """What a terminal of so many columns shows: carriage returns go back to
    the start of the line, line feeds down a line, a character past the
    last column to the next line; ECMA-48's erase in line (CSI K) and
    cursor up (CSI n A). narrow() makes it narrower as xterm does: each row
    cut at the new width, nothing reflowed, the cursor brought within it."""

    def __init__(self, columns=80):
        self.columns, self.rows, self.row, self.col = columns, [[]], 0, 0

    def feed(self, raw):
        text = raw.decode("utf-8", "replace")
        i = 0
        while i < len(text):
            ch = text[i]
            i += 1
            if ch == "\x1b":
                m = re.match(r"\[(\d*)([AK])", text[i:])
                if m is None or (m.group(2) == "K" and m.group(1) not in ("", "0")):
                    raise AssertionError(f"a control this terminal lacks: {text[i - 1:i + 6]!r}")
                i += m.end()
                if m.group(2) == "A":
                    self.row = max(0, self.row - int(m.group(1) or "1"))
                else:
                    del self.rows[self.row][self.col:]
                continue
            if ch == "\r":
                self.col = 0
                continue
            if ch == "\n" or self.col == self.columns:
                self.row += 1
                self.col = 0  # the terminal's own line discipline makes LF CR LF
                if self.row == len(self.rows):
                    self.rows.append([])
                if ch == "\n":
                    continue
            line = self.rows[self.row]
            line.extend(" " * (self.col + 1 - len(line)))
            line[self.col] = ch
            self.col += 1
        return self

    def narrow(self, columns):
        self.columns = columns
        self.rows = [r[:columns] for r in self.rows]
        self.col = min(self.col, columns - 1)
        return self

    def text(self):
        """The rows, trailing blanks dropped."""
        text = ["".join(r).rstrip() for r in self.rows]
        while text and not text[-1]:
            text.pop()
        return "\n".join(text)


def screen(raw, columns=80):
    """What a terminal of so many columns shows after raw."""
    return Screen(columns).feed(raw).text()


def drawn(raw):
    """Each progress line in raw as it shows, the erases and the closing
    line left out."""
    lines = [re.sub(r"\x1b\[\d*[AK]", "", part).rstrip()
             for part in raw.decode("utf-8", "replace").split("\r")]
    return [line for line in lines if line and not line.startswith(("Done.", "Error", "\n"))]


# A progress line of whole parts: the name (cut from its front only), the
# phase, the MiB, the rate, the time left.
WHOLE = re.compile(r"(.+: )?((reading in|writing the left|writing the right|splitting in one pass"
                   r"|joining) )?\d+(\.\d)?( of \d+(\.\d)?)? MiB(, \d+(\.\d)? MiB/s(, \d+:\d\d left)?)?")

# What tells a program which terminal it writes to, and so how it erases.
TERMINAL_ENV = ("TERM", "TMUX", "STY", "VTE_VERSION", "XTERM_VERSION")


@slow
@needs("posix")
class Terminal(Case):
    def terminal_env(self, env, term):
        """The environment for a run on a terminal called term (None: no
        TERM), and no other that tells one apart, with env added."""
        e = self.env(**env)
        for name in TERMINAL_ENV:
            e.pop(name, None)
        if term is not None:
            e["TERM"] = term
        return e

    def run_on_terminal(self, prog, args, chunks, pause, env, stderr_tty=True, argv=None,
                        columns=80, interrupt=False, narrow=None, term="xterm"):
        """prog with args in the scratch folder, its stdin a stream of
        chunks, one every pause seconds, its stdout (and stderr) a pty,
        its controlling terminal; what the terminal received, stderr where
        it is not the pty, and the status. argv: a command to run instead,
        which starts prog itself. interrupt: Ctrl-C's signal once the
        chunks are sent, the stream left open. narrow: (i, columns), the
        terminal made so narrow before chunk i (or after the last), a
        pause after the chunk before; then what the terminal received
        since comes first in the result. term: TERM, the terminal's name."""
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        got, err = [], []
        since = None

        def make_narrow():
            nonlocal since
            time.sleep(0.5)  # the reads done, the lines drawn and taken
            since = len(got)
            # The kernel sends the foreground group SIGWINCH.
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, narrow[1], 0, 0))

        def take():
            while True:
                try:
                    b = os.read(master, 65536)
                except OSError:  # the other side has closed
                    break
                if not b:
                    break
                got.append(b)

        p = subprocess.Popen(argv or LAUNCHER + [prog] + list(args), cwd=self.dir,
                             stdin=subprocess.PIPE, stdout=slave,
                             stderr=slave if stderr_tty else subprocess.PIPE,
                             env=self.terminal_env(env, term), preexec_fn=own_terminal)
        os.close(slave)
        reader = threading.Thread(target=take)
        reader.start()
        errs = None
        if not stderr_tty:
            errs = threading.Thread(target=lambda: err.append(p.stderr.read()))
            errs.start()
        try:
            for i in range(chunks):
                if narrow is not None and i == narrow[0]:
                    make_narrow()
                p.stdin.write(chunk(i))
                p.stdin.flush()
                time.sleep(pause)
            if narrow is not None and narrow[0] >= chunks:
                make_narrow()
            if interrupt:
                time.sleep(0.1)
                p.send_signal(signal.SIGINT)
            p.stdin.close()
        except BrokenPipeError:
            pass
        rc = p.wait(timeout=300)
        reader.join()
        os.close(master)
        if errs is not None:
            errs.join()
            p.stderr.close()
        if since is not None:
            return b"".join(got[since:]), b"".join(got[:since]), rc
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

    @unittest.skipIf(*SHOWN)
    def test_erased_whatever_the_name_and_width(self):
        # The input named by a link to the stream: its name is what shows.
        # Each line drawn of whole parts, within the width; on a terminal
        # that takes controls, and on one that takes text only (TERM=dumb).
        for name, columns, term in (("take-" + "x" * 150 + ".dcs", 40, "xterm"),
                                    ("take-" + "x" * 150 + ".dcs", 40, "dumb"),
                                    ("tab\there\x1b[7mreverse\x7f.dcs", 80, "xterm"),
                                    ("t\u00e4ke-\u00e9t\u00e9-" * 9 + ".dcs", 50, "xterm"),
                                    ("take-one.dcs", 30, "xterm")):
            with self.subTest(name=name, columns=columns, term=term):
                self.remove(name)
                os.symlink("/dev/stdin", self.path(name))
                raw, _, rc = self.run_on_terminal(PARLOW, [name, "l.dcs", "r.dcs"], 8, 0.17,
                                                  {"DCS_PROGRESS": "1"}, columns=columns,
                                                  term=term)
                self.assertEqual(rc, 0)
                self.assertIn(b"reading in", raw)
                self.assertNotIn(b"\t", raw)
                self.assertNotIn(b"\x1b", re.sub(rb"\x1b\[\d*[AK]", b"", raw))
                for line in drawn(raw):
                    self.assertRegex(line, f"^{WHOLE.pattern}$")
                    self.assertLessEqual(len(line), columns - 1, line)
                self.assertEqual(screen(raw, columns), PARLOW_DONE.decode())

    @slow
    @unittest.skipIf(*SHOWN)
    def test_fits_a_terminal_made_narrower(self):
        # A line of 99 columns on 100, then the terminal cut to 40, on a
        # terminal that takes text only: each line drawn since, and the
        # erase, no wider than 39 columns. The erase before the closing
        # line, before a message (no line drawn since, as none is as the
        # outputs open), and by Ctrl-C.
        name = "take-" + "x" * 100 + ".dcs"
        os.symlink("/dev/stdin", self.path(name))
        for what, left, chunks, at, interrupt, rc, done in (
                ("lines drawn, then the end", "l.dcs", 16, 8, False, 0, PARLOW_DONE),
                ("no line since, then a message", "no/l.dcs", 8, 8, False, 1,
                 M_CREATE_LEFT.strip()),
                ("no line since, then Ctrl-C", "l.dcs", 8, 8, True, -signal.SIGINT, b"")):
            with self.subTest(what):
                self.remove("l.dcs", "r.dcs")
                raw, before, got = self.run_on_terminal(
                    PARLOW, [name, left, "r.dcs"], chunks, 0.17, {"DCS_PROGRESS": "1"},
                    columns=100, interrupt=interrupt, narrow=(at, 40), term="dumb")
                self.assertEqual(got, rc)
                self.assertIn(99, [len(line) for line in before.split(b"\r")])
                if at < chunks:
                    self.assertIn(b"reading in", raw)
                widths = [len(line) for line in raw.split(b"\r")]
                self.assertLessEqual(max(widths), 39, widths)
                self.assertEqual(screen(raw, 40), done.decode())

    def run_in_tmux(self, args, more, interrupt):
        """parlow with args in a tmux pane 100 columns wide, after three rows
        of another program's, its input the FIFO in.fifo: chunks of a
        stream, one every 0.17 seconds until the line shows, then the
        window made 40 columns wide, more chunks sent, Ctrl-C's signal
        where asked, and the stream closed. The pane's rows before the
        narrowing, its history and rows at the end (tmux's own "Pane is
        dead" left out), and the status."""
        # A server of its own for each run, its socket in the scratch
        # folder: one ending may still take commands sent to its socket.
        self.runs = getattr(self, "runs", 0) + 1
        tmux = ["tmux", "-S", self.path(f"tmux-{self.runs}"), "-f", "/dev/null"]

        def ask(*what):
            return subprocess.run(tmux + list(what), stdout=subprocess.PIPE, check=True,
                                  text=True).stdout

        def wait_for(done):
            for _ in range(1200):
                if done():
                    return
                time.sleep(0.1)
            self.fail("tmux: the pane never got there")

        # The rows before, then parlow in the pane's foreground; its status
        # kept by the program that waits for it, as tmux now and then leaves
        # a pane's process unreaped.
        wrap = ("import subprocess, sys\n"
                "print('one\\ntwo\\nthree', flush=True)\n"
                "p = subprocess.Popen(sys.argv[1:])\n"
                "open('pid', 'w').write(str(p.pid))\n"
                "open('status', 'w').write(str(p.wait()))\n")
        self.remove("pid", "status")
        subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "20", "-c", self.dir,
                               sys.executable, "-c", wrap, *LAUNCHER, PARLOW, *args,
                               ";", "set", "remain-on-exit", "on"],
                       env=self.terminal_env({"DCS_PROGRESS": "1"}, None), check=True)
        try:
            with open(self.path("in.fifo"), "wb") as f:
                i = 0
                while "reading in" not in ask("capture-pane", "-p"):
                    f.write(chunk(i))
                    f.flush()
                    i += 1
                    time.sleep(0.17)
                shown = ask("capture-pane", "-p")
                ask("resize-window", "-x", "40")
                self.assertEqual(ask("display", "-p", "#{pane_width}").strip(), "40")
                for j in range(more):
                    f.write(chunk(i + j))
                    f.flush()
                    time.sleep(0.17)
                if interrupt:
                    os.kill(int(self.get("pid")), signal.SIGINT)
                    wait_for(lambda: self.get("status"))
        except BrokenPipeError:
            pass
        try:
            wait_for(lambda: self.get("status") and
                     ask("display", "-p", "#{pane_dead}").strip() == "1")
            rows = [r.rstrip() for r in ask("capture-pane", "-p", "-S", "-").split("\n")
                    if not r.startswith("Pane is dead")]
        finally:
            subprocess.run(tmux + ["kill-server"])
        while rows and not rows[-1]:
            rows.pop()
        return shown, "\n".join(rows), int(self.get("status"))

    @slow
    @unittest.skipIf(*SHOWN)
    def test_ends_as_without_it_after_a_narrowing(self):
        # A line of 99 columns on 100, then the terminal made 40 wide: one
        # that cuts each row there (xterm, modelled), and tmux, which
        # reflows the line onto three rows. The screen ends as it would
        # without the line, the rows above it as they were; each line drawn
        # since no wider than 39 columns. The erase before the closing line,
        # before a message (no line drawn since, as none is as the outputs
        # open), and by Ctrl-C.
        name = "take-" + "x" * 100 + ".dcs"
        os.mkfifo(self.path("in.fifo"))
        for terminal in ("cuts", "tmux"):
            for what, left, more, interrupt, rc, done in (
                    ("lines drawn, then the end", "l.dcs", 8, False, 0, PARLOW_DONE),
                    ("no line since, then a message", "no/l.dcs", 0, False, 1,
                     M_CREATE_LEFT.strip()),
                    ("no line since, then Ctrl-C", "l.dcs", 0, True, -signal.SIGINT, b"")):
                with self.subTest(terminal=terminal, case=what):
                    self.remove("l.dcs", "r.dcs", name)
                    args = [name, left, "r.dcs"]
                    if terminal == "cuts":
                        os.symlink("/dev/stdin", self.path(name))
                        raw, before, got = self.run_on_terminal(
                            PARLOW, args, 8 + more, 0.17, {"DCS_PROGRESS": "1"}, columns=100,
                            interrupt=interrupt, narrow=(8, 40))
                        self.assertIn(99, [len(line) for line in drawn(before)])
                        for line in drawn(raw):
                            self.assertLessEqual(len(line), 39, line)
                        end = Screen(100).feed(before).narrow(40).feed(raw).text()
                        self.assertEqual(end, done.decode())
                    else:
                        if shutil.which("tmux") is None:
                            self.skipTest("no tmux (Debian package tmux)")
                        os.symlink("in.fifo", self.path(name))
                        shown, end, got = self.run_in_tmux(args, more, interrupt)
                        self.assertIn(99, [len(row) for row in shown.split("\n")])
                        self.assertEqual(end, "\n".join(["one", "two", "three"] +
                                                         ([done.decode()] if done else [])))
                    self.assertEqual(got, rc)

    @unittest.skipIf(*SHOWN)
    def test_ctrl_c_erases_it(self):
        raw, _, rc = self.run_on_terminal(PARLOW, ["/dev/stdin", "l.dcs", "r.dcs"], 8, 0.17,
                                          {"DCS_PROGRESS": "1"}, interrupt=True)
        self.assertEqual(rc, -signal.SIGINT)
        self.assertIn(b"reading in", raw)
        self.assertEqual(screen(raw), "")
        self.assertFiles({"l.dcs": None, "r.dcs": None})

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

    def test_nothing_from_the_background(self):
        # A job of a shell with job control, sent to the background: a
        # write to the terminal could stop it, or land in another program.
        # bash's own notice of the job's end goes to /dev/null.
        cmd = " ".join(LAUNCHER + ['"$0"', "/dev/stdin", "l.dcs", "r.dcs"])
        shell = f"set -m; exec 3>&2 2>/dev/null; {cmd} 2>&3 & wait $!"
        raw, _, rc = self.run_on_terminal(PARLOW, [], 8, 0.17, {"DCS_PROGRESS": "1"},
                                          argv=["bash", "-c", shell, PARLOW])
        self.assertEqual((raw, rc), (PARLOW_DONE.replace(b"\n", b"\r\n"), 0))


if __name__ == "__main__":
    main()
