"""The Windows build under wine: a stream from a FIFO past the budget goes
to a temporary file in %TEMP%, and is split from there byte for byte; the
file is gone after a success, a failure and a kill alike."""
import getpass
import os
import random
import subprocess
import threading
import time
import unittest

from harness import (LAUNCHER, M_CREATE_LEFT, PARLOW, PARLOW_DONE, WINDOWS, Case, half, main,
                     rand_bytes, split_model)

rng = random.Random(26)
STREAM = b"".join(rand_bytes(rng, 1 << 20) for _ in range(256))
LEFT, RIGHT = split_model(STREAM, half(len(STREAM)))
BUDGET = {"DCS_MEMORY": "64M"}


def wine_temp():
    """The folder that %TEMP% names in wine's prefix."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    return os.path.join(prefix, "drive_c", "users", getpass.getuser(), "Temp")


def windows_name(path):
    """The name wine gives a host path on its Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def temporaries():
    """The programs' temporary files in %TEMP% now."""
    try:
        return {n for n in os.listdir(wine_temp()) if n.startswith("dcs")}
    except FileNotFoundError:
        return set()


@unittest.skipUnless(WINDOWS and LAUNCHER and hasattr(os, "mkfifo"),
                     "the Windows build, run by wine on a system with FIFOs")
class TemporaryFile(Case):
    def start(self, *outputs, stream=STREAM, hold_back=0, temp=None):
        """parlow on a FIFO fed stream, its last hold_back bytes only when
        the run is let go (by setting the returned event). temp: a folder
        of the scratch folder for TMP, set by cmd as a user would."""
        os.mkfifo(self.path("fifo"))
        go = threading.Event()

        def feed():
            try:
                with open(self.path("fifo"), "wb") as f:
                    f.write(stream[:len(stream) - hold_back])
                    f.flush()
                    go.wait(120)
                    f.write(stream[len(stream) - hold_back:])
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=feed)
        writer.start()
        argv = [PARLOW, "fifo", *outputs]
        if temp is not None:
            argv = ["cmd", "/c", f"set TMP={windows_name(self.path(temp))}&& "
                    f"{windows_name(PARLOW)} fifo {' '.join(outputs)}"]
        p = subprocess.Popen(LAUNCHER + argv, cwd=self.dir,
                             stdout=subprocess.PIPE, env=self.env(**BUDGET))
        return p, go, writer

    def finish(self, p, go, writer):
        go.set()
        out = p.communicate(timeout=300)[0]
        writer.join()
        return out, p.returncode

    def test_split_and_gone(self):
        before = temporaries()
        out = self.finish(*self.start("l.dcs", "r.dcs"))
        self.assertEqual(out, (PARLOW_DONE, 0))
        self.assertFiles({"l.dcs": LEFT, "r.dcs": RIGHT})
        self.assertEqual(temporaries() - before, set())

    def test_failure_and_gone(self):
        before = temporaries()
        out = self.finish(*self.start("no/l.dcs", "r.dcs"))
        self.assertEqual(out, (M_CREATE_LEFT, 1))
        self.assertFiles({"r.dcs": None})
        self.assertEqual(temporaries() - before, set())

    def test_names_taken(self):
        # Every odd number's name taken in TMP: a name is tried again with
        # the next number, not the same one twice.
        os.mkdir(self.path("temp"))
        taken = {f"dcs{u:x}.tmp" for u in range(1, 0x10000, 2)}
        for name in taken:
            open(os.path.join(self.path("temp"), name), "wb").close()
        out = self.finish(*self.start("l.dcs", "r.dcs", temp="temp"))
        self.assertEqual(out, (PARLOW_DONE, 0))
        self.assertFiles({"l.dcs": LEFT, "r.dcs": RIGHT})
        self.assertEqual(set(os.listdir(self.path("temp"))), taken)

    def test_kill_and_gone(self):
        # Killed while its temporary file is being filled.
        before = temporaries()
        p, go, writer = self.start("l.dcs", "r.dcs", hold_back=1 << 20)
        deadline = time.monotonic() + 120
        while not temporaries() - before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertNotEqual(temporaries() - before, set(), "no temporary file was made")
        p.kill()
        p.wait(timeout=60)
        go.set()
        writer.join()
        p.stdout.close()
        # The wine server closes the dead process's handles.
        while temporaries() - before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(temporaries() - before, set())
        self.assertFiles({"l.dcs": None, "r.dcs": None})


if __name__ == "__main__":
    main()
