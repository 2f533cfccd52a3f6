#!/usr/bin/env python3
"""Times parlow and kestry against cp of the same amount of data.

Runs A B A B ... in one process, with outputs overwritten as a user would,
each program three times: holding its inputs (the budget is large enough),
reading them block by block as it writes (DCS_MEMORY=0, as for inputs
larger than memory), and reading its first input from a pipe past a
64 MiB budget (moved to a temporary file, then read block by block).
Wall time is taken here; CPU time and minor page faults are the kernel's
accounting of the child (wait4). Memory is polled from /proc/PID/status
while the program runs, every 0.2 ms or so: the largest RssAnon (private
memory, what the system cannot reclaim) and the last VmHWM (peak resident
size, which counts mapped file pages, the page cache's).
Usage:

    bench.py BUILD_DIR WORK_DIR [WORK_DIR ...] [--pairs N] [--sizes MiB,...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def kib(text, key):
    i = text.find(key)
    return int(text[i + len(key):].split()[0]) * 1024 if i >= 0 else 0


def measure(argv, cwd, env=None, feed=None):
    """One run, its memory polled until it ends; feed: a file that cat
    pipes into its standard input."""
    t0 = time.perf_counter()
    cat = subprocess.Popen(["cat", feed], cwd=cwd, stdout=subprocess.PIPE) if feed else None
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, env=env,
                         stdin=cat.stdout if cat else None)
    if cat:
        cat.stdout.close()
    anon = hwm = 0
    while True:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                text = f.read()
            anon = max(anon, kib(text, "RssAnon:"))
            hwm = max(hwm, kib(text, "VmHWM:"))
        except OSError:
            pass
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.0002)
    if cat:
        cat.wait()
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{argv} failed with status {p.returncode}")
    return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "anon": anon, "rss": hwm,
            "minflt": ru.ru_minflt}


def make_stream(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
        left = size
        while left:
            n = min(left, MIB)
            dst.write(src.read(n))
            left -= n


def pairs(a, b, cwd, n, env=None, feed=None):
    ra, rb = [], []
    for _ in range(n):
        ra.append(measure(a, cwd, env, feed))
        rb.append(measure(b, cwd))
    return ra, rb


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def report(name, runs, base, limit):
    ratios = [r["wall"] / b["wall"] for r, b in zip(runs, base)]
    peak = max(r["anon"] for r in runs)
    print(f"  {name:7} ratio to cp {statistics.median(ratios):5.2f}   "
          f"wall {med(runs, 'wall'):7.3f} s  cpu {med(runs, 'cpu'):7.3f} s  "
          f"private {peak / MIB:7.1f} MiB (limit {limit / MIB:.1f}, "
          f"{'ok' if peak <= limit else 'OVER'})  peak rss {max(r['rss'] for r in runs) / MIB:7.1f} MiB"
          f"  minflt {med(runs, 'minflt'):8.0f}")
    print(f"  {'cp':7} {'':18}wall {med(base, 'wall'):7.3f} s  cpu {med(base, 'cpu'):7.3f} s  "
          f"private {max(b['anon'] for b in base) / MIB:7.1f} MiB {'':20}"
          f"peak rss {max(b['rss'] for b in base) / MIB:7.1f} MiB  minflt {med(base, 'minflt'):8.0f}")
    return statistics.median(ratios), peak <= limit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--sizes", default="1024,64", help="stream sizes in MiB")
    a = ap.parse_args()
    parlow = os.path.abspath(os.path.join(a.build, "parlow"))
    kestry = os.path.abspath(os.path.join(a.build, "kestry"))
    ok = True
    for d in a.dirs:
        work = os.path.join(d, "dcs-bench")
        os.makedirs(work, exist_ok=True)
        for mib in (int(s) for s in a.sizes.split(",")):
            size = mib * MIB
            stream = f"s{mib}.dcs"
            make_stream(os.path.join(work, stream), size)
            # Channel files for the join: halves of the stream, so the
            # output is as long as the stream that cp copies.
            subprocess.run([parlow, stream, f"l{mib}.dcs", f"r{mib}.dcs"], cwd=work,
                           check=True, stdout=subprocess.DEVNULL)
            # The piped runs read their first input from cat, past a 64 MiB
            # budget: it goes to a temporary file in the same folder.
            piped = dict(os.environ, DCS_MEMORY="64M", TMPDIR=work)
            for mode, env, limit in (("held", None, 16 * MIB),
                                     ("direct", dict(os.environ, DCS_MEMORY="0"), 64 * MIB),
                                     ("piped", piped, 96 * MIB)):
                print(f"{d}: {mib} MiB stream, {mode}, {a.pairs} pairs")
                feed = stream if mode == "piped" else None
                sp, cp1 = pairs([parlow, "/dev/stdin" if feed else stream, "left.dcs",
                                 "right.dcs"], ["cp", stream, "copy.dcs"], work, a.pairs, env,
                                feed)
                _, m1 = report("parlow", sp, cp1, limit)
                feed = f"l{mib}.dcs" if mode == "piped" else None
                jn, cp2 = pairs([kestry, "/dev/stdin" if feed else f"l{mib}.dcs", f"r{mib}.dcs",
                                 "joined.dcs"], ["cp", stream, "copy.dcs"], work, a.pairs, env,
                                feed)
                _, m2 = report("kestry", jn, cp2, limit)
                ok = ok and m1 and m2
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
