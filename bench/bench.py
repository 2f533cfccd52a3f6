#!/usr/bin/env python3
"""Times parlow and kestry against a copy of the same amount of data.

Runs A B A B ... in one process, with outputs overwritten as a user would,
each program four ways (--modes picks some): holding its inputs (the
budget is large enough; "held"), reading them block by block as it writes
(DCS_MEMORY=0, as for inputs larger than memory; "direct"), and reading
its first input from a pipe that cat feeds, within the budget ("stream":
held in memory) and past a 64 MiB one ("piped": moved to a temporary file
in the same folder, then read block by block). Files are timed against
cp of the stream; streams against a pipe copy of it in the same folder,
`cat s.dcs | cat > copy.dcs` (for kestry too, whose output is as long as
the stream). The ratio is the median of the pairwise ratios.
Wall time is taken here; CPU time and minor page faults are the kernel's
accounting of the child (wait4). Memory is polled from /proc/PID/status
while the program runs, every 0.2 ms or so: the largest RssAnon (private
memory, what the system cannot reclaim) and the last VmHWM (peak resident
size, which counts mapped file pages, the page cache's).

With --cold, on a disk: every run, cp's too, starts with its inputs out
of the page cache and the last run's outputs removed. Mode "cold", for
inputs larger than memory: each run in a memory control group far below
the stream size (no DCS_MEMORY: the budget the group leaves sends the
input past it), against cp. Mode "cold-held": no group, so that the
budget holds the inputs mapped, each program against the limit of its own
order of events done by plain tools, the inputs read cold and then the
same bytes written from the page cache (parlow: `cat s > /dev/null; cp s
c`; kestry: `cat l r > /dev/null; cat l r > c`), and against cp; A B C A
B C, after one round that is not counted. Both modes by default, cold at
2 and 8 GiB, 5 pairs, cold-held at 2 GiB, 7 rounds (--sizes and --pairs
set both). Both outputs are checked byte for byte once per size. Needs
root for the control groups.

Mode "peak" (only when asked for, as root; on a tmpfs folder only): each
run alone in a fresh memory control group of its own, far above its need
(4 GiB unless --cgroup-limit says otherwise) so that nothing is refused
or reclaimed, its first input fed by cat from outside the group, within
the budget (no DCS_MEMORY: held in memory), its outputs on the tmpfs,
whose pages the group pays for. A run's figure is the group's peak usage
read after it ends (v1 memory.max_usage_in_bytes, v2 memory.peak): held
memory and outputs together. parlow splits the stream, kestry joins from
its left channel through the pipe, and a pipe copy of the stream, `cat
s.dcs | cat > copy.dcs` with the second cat in the group, shows what the
output's pages alone come to. Rounds of the three in turn, 5 unless
--pairs says otherwise; each row prints the median peak, the stream, the
peak less the stream, and whether it is within the larger of the stream
and the outputs plus 64 MiB. Outputs are removed, then the group, after
each run; each program's outputs are checked byte for byte once a size.
Usage:

    bench.py BUILD_DIR WORK_DIR [WORK_DIR ...] [--pairs N] [--sizes MiB,...]
             [--modes held,direct,stream,piped,peak] [--cgroup-limit MiB]
    bench.py BUILD_DIR --cold DISK_DIR [--cgroup-limit MiB] [--modes cold,cold-held]
             [--pairs N] [--sizes MiB,...]
    bench.py BUILD_DIR --wine WORK_DIR [--pairs N] [--sizes MiB,...]

With --wine, BUILD_DIR holds the Windows programs and wincopy.exe, each run
under wine (BENCH_LAUNCHER, else setarch -R and Debian's wine64), and the
yardstick is not cp but wincopy, the system's CopyFileW under the same
launcher: wine's own start costs as much as a native cp of 1 GiB. Memory
is the wine process's own, wine included.
"""
import argparse
import contextlib
import ctypes
import errno
import hashlib
import mmap
import os
import platform
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30
BLOCK = 16384
PAIR = 2 * BLOCK


def kib(text, key):
    i = text.find(key)
    return int(text[i + len(key):].split()[0]) * 1024 if i >= 0 else 0


def measure(argv, cwd, env=None, feed=None, preexec=None, why=None, out=None):
    """One run, its memory polled until it ends; feed: a file that cat
    pipes into its standard input; preexec: run in the child before exec;
    why: what to add to a failure's message; out: a file in cwd that its
    standard output goes to, emptied first (as `> out`)."""
    t0 = time.perf_counter()
    cat = subprocess.Popen(["cat", feed], cwd=cwd, stdout=subprocess.PIPE) if feed else None
    # Without out, what the program says goes to a file of its own, shown
    # when it fails.
    sink = open(os.path.join(cwd, out), "wb") if out else tempfile.TemporaryFile()
    try:
        p = subprocess.Popen(argv, cwd=cwd, stdout=sink, env=env,
                             stdin=cat.stdout if cat else None, preexec_fn=preexec)
    except BaseException:
        sink.close()
        raise
    if cat:
        cat.stdout.close()
    anon = hwm = 0
    try:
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
    except BaseException:
        # Ctrl-C or a signal: the child must be gone before its control
        # group can be removed.
        p.kill()
        p.wait()
        raise
    if cat:
        cat.wait()
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    said = b""
    if not out:
        sink.seek(0)
        said = sink.read(4096)
    sink.close()
    if p.returncode != 0:
        sys.exit(f"{argv} failed with status {p.returncode}{why() if why else ''}: "
                 f"{said.decode(errors='replace')!r}")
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


def pairs(a, b, cwd, n, env=None, feed=None, base_feed=None, base_out=None):
    """n pairs A B; the yardstick b may read from a pipe too (base_feed)
    and write its standard output to base_out."""
    ra, rb = [], []
    for _ in range(n):
        ra.append(measure(a, cwd, env, feed))
        rb.append(measure(b, cwd, feed=base_feed, out=base_out))
    return ra, rb


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def spread(values, fmt="{:.2f}"):
    """The range of values, as min-max."""
    return f"{fmt.format(min(values))}-{fmt.format(max(values))}"


def load():
    """The machine's load average over the last minute, and its CPUs."""
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs"


def report_held(name, runs, limit_runs, base, bound):
    """A held row: the program's median ratios (and their ranges) to the
    limit of its own order of events and to cp, then each yardstick's
    wall times."""
    to_limit = [r["wall"] / b["wall"] for r, b in zip(runs, limit_runs)]
    to_cp = [r["wall"] / b["wall"] for r, b in zip(runs, base)]
    peak = max(r["anon"] for r in runs)
    print(f"  {name:7} ratio to limit {statistics.median(to_limit):5.2f} ({spread(to_limit)}), "
          f"to cp {statistics.median(to_cp):5.2f} ({spread(to_cp)})   "
          f"wall {med(runs, 'wall'):6.3f} s ({spread([r['wall'] for r in runs], '{:.3f}')})  "
          f"cpu {med(runs, 'cpu'):6.3f} s  private {peak / MIB:6.1f} MiB (bound "
          f"{bound / MIB:.1f}, {'ok' if peak <= bound else 'OVER'})  peak rss "
          f"{max(r['rss'] for r in runs) / MIB:7.1f} MiB{cold_columns(runs)}")
    for label, rs in (("limit", limit_runs), ("cp", base)):
        print(f"  {label:7} {'':44}wall {med(rs, 'wall'):6.3f} s "
              f"({spread([r['wall'] for r in rs], '{:.3f}')})  cpu {med(rs, 'cpu'):6.3f} s"
              f"{cold_columns(rs)}")
    return statistics.median(to_limit), peak <= bound


def report(name, runs, base, limit, base_name="cp"):
    ratios = [r["wall"] / b["wall"] for r, b in zip(runs, base)]
    peak = max(r["anon"] for r in runs)
    print(f"  {name:7} ratio to {base_name:2} {statistics.median(ratios):5.2f}   "
          f"wall {med(runs, 'wall'):7.3f} s  cpu {med(runs, 'cpu'):7.3f} s  "
          f"private {peak / MIB:7.1f} MiB (limit {limit / MIB:.1f}, "
          f"{'ok' if peak <= limit else 'OVER'})  peak rss {max(r['rss'] for r in runs) / MIB:7.1f} MiB"
          f"  minflt {med(runs, 'minflt'):8.0f}{cold_columns(runs)}")
    print(f"  {base_name:7} {'':18}wall {med(base, 'wall'):7.3f} s  cpu {med(base, 'cpu'):7.3f} s  "
          f"private {max(b['anon'] for b in base) / MIB:7.1f} MiB {'':20}"
          f"peak rss {max(b['rss'] for b in base) / MIB:7.1f} MiB  minflt {med(base, 'minflt'):8.0f}"
          f"{cold_columns(base)}")
    return statistics.median(ratios), peak <= limit


def cold_columns(runs):
    """For cold runs: the largest share of the inputs found in the page
    cache as a run started, and the group's peak (page cache included)."""
    if "cached" not in runs[0]:
        return ""
    text = f"  cached at start {max(r['cached'] for r in runs) * 100:5.1f}%"
    if runs[0].get("group") is not None:
        text += f"  group peak {max(r['group'] for r in runs) / MIB:6.1f} MiB"
    return text


# --- cold mode ---------------------------------------------------------

# Every output a run may leave; all are removed before each cold run, so a
# size needs room for its stream, its channel files and one run's outputs.
OUTPUTS = ("left.dcs", "right.dcs", "joined.dcs", "copy.dcs", "limit.dcs")


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def read_file(path):
    with open(path) as f:
        return f.read()


def mounts():
    """(mount point, root, type, source, super options) of each mount, in
    mount order."""
    def unescape(s):
        return (s.replace("\\040", " ").replace("\\011", "\t").replace("\\012", "\n")
                .replace("\\134", "\\"))
    out = []
    for line in read_file("/proc/self/mountinfo").splitlines():
        left, right = line.split(" - ", 1)
        lf, rf = left.split(), right.split()
        out.append((unescape(lf[4]), unescape(lf[3]), rf[0], unescape(rf[1]),
                    rf[2] if len(rf) > 2 else ""))
    return out


def mount_of(path):
    path = os.path.realpath(path)
    best = None
    for m in mounts():
        if path == m[0] or path.startswith(m[0].rstrip("/") + "/"):
            if best is None or len(m[0]) >= len(best[0]):
                best = m
    return best


def device(source):
    """The disk behind a mount's source, as the kernel describes it."""
    name = os.path.basename(os.path.realpath(source))
    sysdir = os.path.realpath(f"/sys/class/block/{name}")
    if not os.path.isdir(sysdir):
        return "no block device"
    if os.path.exists(os.path.join(sysdir, "partition")):
        sysdir = os.path.dirname(sysdir)
    text = os.path.basename(sysdir)
    try:
        text += f", rotational={read_file(os.path.join(sysdir, 'queue/rotational')).strip()}"
        text += f", driver {os.path.basename(os.path.realpath(os.path.join(sysdir, 'device/driver')))}"
    except OSError:
        pass
    return text


def meminfo(key):
    return kib(read_file("/proc/meminfo"), key + ":")


def headroom(limit):
    return max(limit // 8, 64 * MIB)


def left_below(limit, used):
    return max(limit - used - headroom(limit), 0)


def expected_budget(group_limit):
    """The budget the programs work out for themselves now (as in
    common/linux.cpp), in a fresh group of group_limit bytes (none:
    no group): an upper bound, since the program's own pages count too."""
    total, avail = meminfo("MemTotal"), meminfo("MemAvailable")
    budget = min(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2,
                 left_below(total, total - avail))
    return min(budget, left_below(group_limit, 0)) if group_limit else budget


class Groups:
    """Memory control groups for the timed runs, one a run, made inside
    the runner's own group and removed after. Version 1: a child of the
    runner's memory group. Version 2: a group with processes cannot give
    its children the memory controller, so the runner first moves to a
    leaf of its own, then the controller is enabled, and all of it undone
    at the end."""

    def __init__(self, limit):
        self.limit = limit
        self.made = []
        self.leaf = None
        self.enabled = False
        self.count = 0
        paths = {}
        for line in read_file("/proc/self/cgroup").splitlines():
            _, controllers, path = line.split(":", 2)
            paths[controllers] = path
        ms = mounts()
        v1 = [m for m in ms if m[2] == "cgroup" and "memory" in m[4].split(",")]
        v1path = [p for c, p in paths.items() if "memory" in c.split(",")]
        v2 = [m for m in ms if m[2] == "cgroup2"]
        if v1 and v1path:
            self.version, m, path = 1, v1[-1], v1path[0]
        elif v2 and "" in paths:
            self.version, m, path = 2, v2[-1], paths[""]
        else:
            sys.exit("no memory controller: neither a cgroup v1 memory hierarchy "
                     "nor a cgroup2 mount with this process in it")
        if m[1] != "/" and (path == m[1] or path.startswith(m[1] + "/")):
            path = path[len(m[1]):]
        self.mount = m[0]
        self.own = m[0].rstrip("/") + path
        if not os.path.isdir(self.own):
            sys.exit(f"the runner's memory group {self.own} is not there")
        if self.version == 2 and "memory" not in read_file(
                os.path.join(self.own, "cgroup.controllers")).split():
            sys.exit(f"the memory controller is not available in {self.own}")

    def __enter__(self):
        if self.version == 2:
            try:
                self._enable()
            except BaseException:
                self.close()
                raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _enable(self):
        own = self.own
        if (os.path.realpath(own) != os.path.realpath(self.mount)
                and read_file(os.path.join(own, "cgroup.procs")).split()):
            leaf = os.path.join(own, f"dcs-bench-runner-{os.getpid()}")
            os.mkdir(leaf)
            self.leaf = leaf
            write_file(os.path.join(leaf, "cgroup.procs"), str(os.getpid()))
        if "memory" in read_file(os.path.join(own, "cgroup.subtree_control")).split():
            return
        try:
            write_file(os.path.join(own, "cgroup.subtree_control"), "+memory")
        except OSError as e:
            hint = (": other processes are in it; run from a group of its own, "
                    "e.g. under systemd-run --scope" if e.errno == errno.EBUSY else "")
            sys.exit(f"cannot enable the memory controller in {own}: {e}{hint}")
        self.enabled = True

    def make(self):
        self.count += 1
        g = os.path.join(self.own, f"dcs-bench-{os.getpid()}-{self.count}")
        os.mkdir(g)
        self.made.append(g)
        if self.version == 1:
            write_file(os.path.join(g, "memory.limit_in_bytes"), str(self.limit))
            try:
                # Swap cannot take what the limit would otherwise reclaim.
                write_file(os.path.join(g, "memory.memsw.limit_in_bytes"), str(self.limit))
            except OSError:
                pass
        else:
            write_file(os.path.join(g, "memory.max"), str(self.limit))
            if os.path.exists(os.path.join(g, "memory.swap.max")):
                write_file(os.path.join(g, "memory.swap.max"), "0")
        return g

    @staticmethod
    def joiner(g):
        procs = os.path.join(g, "cgroup.procs")

        def join():
            write_file(procs, str(os.getpid()))
        return join

    def peak(self, g):
        f = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        try:
            return int(read_file(os.path.join(g, f)).split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def events(self, g):
        f = "memory.oom_control" if self.version == 1 else "memory.events"
        try:
            return f" (group {g}, {f}: {' '.join(read_file(os.path.join(g, f)).split())})"
        except OSError:
            return ""

    def remove(self, g):
        # A group can stay busy for a moment after its last process is reaped.
        for _ in range(100):
            try:
                os.rmdir(g)
                break
            except FileNotFoundError:
                break
            except OSError as e:
                if e.errno != errno.EBUSY:
                    print(f"cannot remove {g}: {e}", file=sys.stderr)
                    return
                time.sleep(0.02)
        else:
            print(f"cannot remove {g}: still busy", file=sys.stderr)
            return
        self.made.remove(g)

    def close(self):
        for g in list(self.made):
            self.remove(g)
        try:
            if self.enabled:
                write_file(os.path.join(self.own, "cgroup.subtree_control"), "-memory")
                self.enabled = False
            if self.leaf:
                write_file(os.path.join(self.own, "cgroup.procs"), str(os.getpid()))
                os.rmdir(self.leaf)
                self.leaf = None
        except OSError as e:
            print(f"cannot restore the runner's group {self.own}: {e}", file=sys.stderr)


_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int64)
_libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
_libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
_BIT0 = bytes(i & 1 for i in range(256))


def cached(path):
    """The share of the file's pages in the page cache (mincore on a
    mapping that is never touched)."""
    size = os.path.getsize(path)
    if size == 0:
        return 0.0
    fd = os.open(path, os.O_RDONLY)
    try:
        addr = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if addr is None or addr == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "mmap failed", path)
        try:
            pages = -(-size // mmap.PAGESIZE)
            vec = (ctypes.c_ubyte * pages)()
            if _libc.mincore(addr, size, vec) != 0:
                raise OSError(ctypes.get_errno(), "mincore failed", path)
            return bytes(vec).translate(_BIT0).count(1) / pages
        finally:
            _libc.munmap(addr, size)
    finally:
        os.close(fd)


def evict(path):
    """Drops the file from the page cache; dirty pages would stay, hence
    the fsync first."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def cold_run(argv, work, inputs, groups, env, check=None):
    """One run from a cold page cache, in a fresh memory group when groups
    is given.

    Not inside the timing: removing the last run's outputs (their dirty
    pages go with them), a sync (so that the removal and any writeback
    left by earlier runs are on the disk), dropping the inputs from the
    page cache, making the group, and the check. Inside: the program from
    fork to exit, its reads from the disk, its writes into the page cache
    and whatever writeback the kernel does meanwhile; in a group that is
    most of the output, whose dirty pages count against the limit. What is
    still dirty at exit is written back by the next run's sync, outside."""
    for f in OUTPUTS:
        try:
            os.remove(os.path.join(work, f))
        except FileNotFoundError:
            pass
    os.sync()
    for f in inputs:
        evict(os.path.join(work, f))
    share = max(cached(os.path.join(work, f)) for f in inputs)
    limit = expected_budget(groups.limit if groups else None) + 64 * MIB
    g = groups.make() if groups else None
    try:
        r = measure(argv, work, env, preexec=groups.joiner(g) if g else None,
                    why=(lambda: groups.events(g)) if g else None)
        r["group"] = groups.peak(g) if g else None
    finally:
        if g:
            groups.remove(g)
    r["cached"] = share
    r["limit"] = limit
    if check:
        check()
    return r


def chunks(path, size=1024 * PAIR):
    """The file in chunks of size bytes (the last one shorter), one buffer
    reused."""
    buf = bytearray(size)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while True:
            n = 0
            while n < size:
                k = f.readinto(view[n:])
                if not k:
                    break
                n += k
            if n:
                yield view[:n]
            if n < size:
                return


def model(path):
    """sha256 of the stream and of the two channel files parlow should make
    of it, in one pass. For a stream of whole pairs these are its left and
    right blocks alone, half its length each, and kestry gives the stream
    back."""
    whole, left, right = hashlib.sha256(), hashlib.sha256(), hashlib.sha256()
    for c in chunks(path):
        whole.update(c)
        for off in range(0, len(c), PAIR):
            left.update(c[off:off + BLOCK])
            right.update(c[off + BLOCK:off + PAIR])
    return whole.hexdigest(), left.hexdigest(), right.hexdigest()


def file_hash(path):
    h = hashlib.sha256()
    for c in chunks(path):
        h.update(c)
    return h.hexdigest()


def check_outputs(work, files, size, digests, what):
    for f, digest in zip(files, digests):
        p = os.path.join(work, f)
        if os.path.getsize(p) != size or file_hash(p) != digest:
            sys.exit(f"{what}: {f} is not what the model gives "
                     f"({os.path.getsize(p)} bytes, {size} expected)")
    print(f"  check: {what}'s output ({', '.join(files)}) matches the model byte for byte (sha256)")


def cold_main(a, parlow, kestry):
    limit = a.cgroup_limit * MIB
    modes = a.modes.split(",") if a.modes else ["cold", "cold-held"]
    for m in modes:
        if m not in ("cold", "cold-held"):
            sys.exit(f"cold mode runs cold and cold-held, not {m}")
    sizes = {m: [int(s) for s in (a.sizes or ("2048" if m == "cold-held" else "2048,8192"))
                 .split(",")] for m in modes}
    pairs_n = {m: a.pairs or (7 if m == "cold-held" else 5) for m in modes}
    env = {k: v for k, v in os.environ.items() if k != "DCS_MEMORY"}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    cpus = os.cpu_count()
    cp_version = subprocess.run(["cp", "--version"], capture_output=True,
                                text=True).stdout.splitlines()[0]
    swap = meminfo("SwapTotal")
    print("cold: before every timed run, cp's too, the last run's outputs are removed, "
          "everything is synced, and each input is fsynced and dropped from the page "
          "cache (POSIX_FADV_DONTNEED); \"cached at start\" is the most of an input "
          "still in the page cache then (mincore). The final writeback of a run's "
          "outputs is not timed.")
    print(f"machine: Linux {platform.release()}, {cpus} CPUs, "
          f"{meminfo('MemTotal') / GIB:.1f} GiB RAM, swap {swap / GIB:.1f} GiB; {cp_version}")
    ok = True
    groups = Groups(limit) if "cold" in modes else None
    with groups if groups else contextlib.nullcontext():
        if groups:
            print(f"memory groups: cgroup v{groups.version}, one a run inside {groups.own}, "
                  f"limit {a.cgroup_limit} MiB")
        for d in a.dirs:
            m = mount_of(d)
            if m[2] in ("tmpfs", "ramfs", "devtmpfs"):
                sys.exit(f"{d} is on {m[2]}: cold runs need a disk")
            fs = f"{m[2]} on {m[3]} ({device(m[3])}) at {m[0]}"
            work = os.path.abspath(os.path.join(d, f"dcs-bench-{os.getpid()}"))
            os.makedirs(work, exist_ok=True)
            try:
                for mib in sorted({m for ms in sizes.values() for m in ms}):
                    ok = cold_size(parlow, kestry, work, d, fs, mib,
                                   [m for m in modes if mib in sizes[m]], groups, env,
                                   pairs_n) and ok
            finally:
                for f in os.listdir(work):
                    os.remove(os.path.join(work, f))
                os.rmdir(work)
    return 0 if ok else 1


def cold_size(parlow, kestry, work, d, fs, mib, modes, groups, env, pairs_n):
    size = mib * MIB
    if size % PAIR:
        sys.exit(f"{mib} MiB is not a whole number of {PAIR}-byte pairs")
    stream, left, right = f"s{mib}.dcs", f"l{mib}.dcs", f"r{mib}.dcs"
    # The stream, its channel files and one run's outputs (all removed
    # before each run), and a margin.
    for f in os.listdir(work):
        if f != stream:
            os.remove(os.path.join(work, f))
    have = os.path.getsize(os.path.join(work, stream)) if stream in os.listdir(work) else 0
    need = 3 * size + GIB - have
    st = os.statvfs(work)
    free = st.f_bavail * st.f_frsize
    print(f"{d}: {mib} MiB stream: {free / GIB:.1f} GiB free, {need / GIB:.1f} GiB needed")
    if free < need:
        print(f"  skipped: not enough free space for the {mib} MiB stream")
        return False
    if groups and 4 * groups.limit > size:
        print(f"  note: the {groups.limit // MIB} MiB group limit is not far below the stream size")
    make_stream(os.path.join(work, stream), size)
    subprocess.run([parlow, stream, left, right], cwd=work, check=True,
                   stdout=subprocess.DEVNULL)
    digests = model(os.path.join(work, stream))
    checked = set()
    ok = True
    for mode in modes:
        g = groups if mode == "cold" else None
        n = pairs_n[mode]
        t0 = time.perf_counter()
        print(f"{d}: {mib} MiB stream, {mode}, {n} {'rounds' if g is None else 'pairs'}, "
              f"{load()}")
        if g:
            cond = (f"memory cgroup v{g.version} limit {g.limit // MIB} MiB for each run "
                    f"(parlow, kestry and cp alike), no DCS_MEMORY: budget at most "
                    f"{expected_budget(g.limit) // MIB} MiB, the input past it")
        else:
            cond = (f"no memory group, no DCS_MEMORY: budget about "
                    f"{expected_budget(None) // MIB} MiB, the input held if within it "
                    f"(peak rss near the input size when mapped); the limit of each "
                    f"program's order of events by plain tools, its inputs read cold and "
                    f"then written from the page cache")
        print(f"  conditions: cold page cache before every run; {cond}; {fs}; "
              f"{mib} MiB stream")
        # The limit of a held run's order of events: every input read
        # whole, cold, before the first output byte, then the same bytes
        # written from the page cache. For parlow cp copies inside the
        # kernel; kestry's two inputs go through cat, which copies through
        # user space.
        for prog, argv, inputs, files, fsize, sums, limit_cmd in (
                ("parlow", [parlow, stream, "left.dcs", "right.dcs"], [stream],
                 ("left.dcs", "right.dcs"), size // 2, digests[1:],
                 f"cat {stream} > /dev/null; cp {stream} limit.dcs"),
                ("kestry", [kestry, left, right, "joined.dcs"], [left, right],
                 ("joined.dcs",), size, digests[:1],
                 f"cat {left} {right} > /dev/null; cat {left} {right} > limit.dcs")):
            first = prog not in checked
            checked.add(prog)
            ra, rl, rb = [], [], []
            # Held, one round first that is not counted: a program's first
            # run in a table (after the setup, which writes the channel
            # files and hashes the stream, or after the other program's
            # rounds) took up to seven times as long as its others, with
            # or without the changes it was measured for.
            skip = 1 if g is None else 0
            for i in range(skip + n):
                check = None
                if first and i == 0:
                    def check(files=files, fsize=fsize, sums=sums, prog=prog):
                        check_outputs(work, files, fsize, sums, prog)
                a = cold_run(argv, work, inputs, g, env, check)
                b = (cold_run(["sh", "-c", limit_cmd], work, inputs, None, env)
                     if g is None else None)
                c = cold_run(["cp", stream, "copy.dcs"], work, [stream], g, env)
                if i >= skip:
                    ra.append(a)
                    rl.append(b)
                    rb.append(c)
            if g is None:
                print(f"  limit: {limit_cmd}")
                _, fine = report_held(prog, ra, rl, rb, min(r["limit"] for r in ra))
            else:
                _, fine = report(prog, ra, rb, min(r["limit"] for r in ra))
            ok = ok and fine
        print(f"  ({time.perf_counter() - t0:.0f} s for this table, syncs and evictions "
              f"included; {load()} at its end)")
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    return ok


# --- peak mode ---------------------------------------------------------

def peak_run(argv, work, groups, env, feed, outputs, out=None, check=None):
    """One run alone in a fresh group: the group's peak, read once the run
    has ended; then the check, and the outputs removed, then the group."""
    g = groups.make()
    try:
        try:
            measure(argv, work, env, feed, preexec=groups.joiner(g),
                    why=lambda: groups.events(g), out=out)
            peak = groups.peak(g)
            if check:
                check()
        finally:
            for f in outputs:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(work, f))
    finally:
        groups.remove(g)
    if peak is None:
        sys.exit(f"no peak usage to read in the group {g}")
    return peak


def report_peak(name, peaks, stream, outputs):
    """A peak row: the median group peak (and its range), the stream, the
    peak less the stream, and whether it is within the larger of the
    stream and the outputs plus 64 MiB."""
    bound = max(stream, outputs) + 64 * MIB
    peak = statistics.median(peaks)
    fine = max(peaks) <= bound
    mibs = [p / MIB for p in peaks]
    print(f"  {name:7} group peak {peak / MIB:7.1f} MiB ({spread(mibs, '{:.1f}')})  "
          f"stream {stream / MIB:7.1f} MiB  peak - stream {(peak - stream) / MIB:7.1f} MiB  "
          f"outputs {outputs / MIB:7.1f} MiB  (bound {bound / MIB:.1f}: "
          f"{'stream' if stream >= outputs else 'outputs'} + 64 MiB, "
          f"{'ok' if fine else 'OVER'})")
    return fine


def peak_size(parlow, kestry, work, d, mib, groups, rounds):
    size = mib * MIB
    stream, left, right = f"s{mib}.dcs", f"l{mib}.dcs", f"r{mib}.dcs"
    # Within the budget: no DCS_MEMORY, so that the stream is held.
    env = {k: v for k, v in os.environ.items() if k != "DCS_MEMORY"}
    budget = expected_budget(groups.limit)
    print(f"{d}: {mib} MiB stream, peak, {rounds} rounds, {load()}")
    knob = "max_usage_in_bytes" if groups.version == 1 else "peak"
    print(f"  conditions: each run alone in a fresh memory cgroup v{groups.version} of "
          f"{groups.limit // MIB} MiB inside {groups.own}, its first input fed by cat from "
          f"outside the group, no DCS_MEMORY: budget about {budget // MIB} MiB; outputs on "
          f"the tmpfs, counted in the group; inputs made before the group, counted outside "
          f"it; the group's peak usage (memory.{knob}) read after each run")
    if budget < size:
        print(f"  note: the stream is past the budget of about {budget // MIB} MiB, "
              f"and will not be held")
    digests = model(os.path.join(work, stream))
    rows = (
        ("parlow", [*parlow, "/dev/stdin", "left.dcs", "right.dcs"], stream,
         ("left.dcs", "right.dcs"), size // 2, digests[1:], None),
        ("kestry", [*kestry, "/dev/stdin", right, "joined.dcs"], left,
         ("joined.dcs",), size, digests[:1], None),
        ("pipe", ["cat"], stream, ("copy.dcs",), size, None, "copy.dcs"),
    )
    peaks = {name: [] for name, *_ in rows}
    for i in range(rounds):
        for name, argv, feed, files, fsize, sums, out in rows:
            check = None
            if i == 0 and sums:
                def check(files=files, fsize=fsize, sums=sums, name=name):
                    check_outputs(work, files, fsize, sums, name)
            peaks[name].append(peak_run(argv, work, groups, env, feed, files, out, check))
    ok = True
    for name, argv, feed, files, fsize, sums, out in rows:
        fine = report_peak(name, peaks[name], os.path.getsize(os.path.join(work, feed)),
                           fsize * len(files))
        # The copy is the yardstick, not held to the bound.
        ok = ok and (fine or name == "pipe")
    print(f"  commands: cat {stream} | parlow /dev/stdin left.dcs right.dcs; "
          f"cat {left} | kestry /dev/stdin {right} joined.dcs; cat {stream} | cat > copy.dcs")
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--pairs", type=int,
                    help="A B pairs a table (9; peak: 5 rounds; cold: 5; cold-held: 7 "
                    "rounds A B C)")
    ap.add_argument("--sizes", help="stream sizes in MiB (1024,64; cold: 2048,8192; "
                    "cold-held: 2048)")
    ap.add_argument("--cold", action="store_true",
                    help="every run from a cold page cache, on a disk")
    ap.add_argument("--cgroup-limit", type=int, metavar="MiB",
                    help="the memory group's limit (cold: 256; peak: 4096)")
    ap.add_argument("--modes", help="held, direct, stream, piped (all; wine: held,direct), "
                    "peak (only when named; root); cold: cold, cold-held or both (cold)")
    ap.add_argument("--wine", action="store_true",
                    help="the Windows programs under wine, against CopyFileW")
    a = ap.parse_args()
    parlow = os.path.abspath(os.path.join(a.build, "parlow"))
    kestry = os.path.abspath(os.path.join(a.build, "kestry"))
    if a.cold:
        a.cgroup_limit = a.cgroup_limit or 256
        return cold_main(a, parlow, kestry)
    rounds = a.pairs or 5
    a.pairs = a.pairs or (7 if a.wine else 9)
    a.sizes = a.sizes or ("1024" if a.wine else "1024,64")
    if a.wine:
        launcher = shlex.split(os.environ.get("BENCH_LAUNCHER") or
                               f"setarch {platform.machine()} -R /usr/lib/wine/wine64")
        parlow, kestry = (launcher + [p + ".exe"] for p in (parlow, kestry))
        copy = launcher + [os.path.abspath(os.path.join(a.build, "wincopy.exe"))]
        # Streams under wine go to %TEMP%, not TMPDIR: left out.
        known = ("held", "direct")
    else:
        parlow, kestry, copy = [parlow], [kestry], ["cp"]
        known = ("held", "direct", "stream", "piped", "peak")
    modes = a.modes.split(",") if a.modes else [m for m in known if m != "peak"]
    for m in modes:
        if m not in known:
            ap.error(f"--modes: {m} is not one of {','.join(known)}")
    copy_name = os.path.basename(copy[-1]).removesuffix(".exe")
    ok = True
    groups = Groups((a.cgroup_limit or 4096) * MIB) if "peak" in modes else None
    with groups if groups else contextlib.nullcontext():
        for d in a.dirs:
            ok = bench_dir(a, d, modes, parlow, kestry, copy, copy_name, groups, rounds) and ok
    return 0 if ok else 1


def bench_dir(a, d, modes, parlow, kestry, copy, copy_name, groups, rounds):
    ok = True
    # The peak rows need outputs whose pages the group pays for.
    if groups and mount_of(d)[2] not in ("tmpfs", "ramfs"):
        print(f"{d}: peak skipped: it is on {mount_of(d)[2]}, not a tmpfs")
        modes = [m for m in modes if m != "peak"]
        if not modes:
            return ok
    work = os.path.abspath(os.path.join(d, f"dcs-bench-{os.getpid()}"))
    os.makedirs(work, exist_ok=True)
    for mib in (int(s) for s in a.sizes.split(",")):
        size = mib * MIB
        stream = f"s{mib}.dcs"
        make_stream(os.path.join(work, stream), size)
        # A join's output as long as its right input, left by the last size,
        # may be that input for all kestry knows: it would refuse to read
        # the inputs as it writes.
        for f in OUTPUTS:
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(work, f))
        # Channel files for the join: halves of the stream, so the output
        # is as long as the stream that cp copies.
        subprocess.run([*parlow, stream, f"l{mib}.dcs", f"r{mib}.dcs"], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        # The stream runs read their first input from cat: within the
        # budget into memory, or past a 64 MiB one to a temporary file in
        # the same folder. Their yardstick is a pipe copy of the stream in
        # the same folder, `cat s.dcs | cat > copy.dcs`.
        piped = dict(os.environ, DCS_MEMORY="64M", TMPDIR=work)
        held = {k: v for k, v in os.environ.items() if k != "DCS_MEMORY"}
        for mode, env, limit in (("held", None, 16 * MIB),
                                 ("direct", dict(os.environ, DCS_MEMORY="0"), 64 * MIB),
                                 ("stream", held, size + 64 * MIB),
                                 ("piped", piped, 96 * MIB)):
            if mode not in modes:
                continue
            print(f"{d}: {mib} MiB stream, {mode}, {a.pairs} pairs")
            fed = mode in ("stream", "piped")
            if fed:
                base, base_feed, base_out, name = ["cat"], stream, "copy.dcs", "pipe"
            else:
                base, base_feed, base_out, name = [*copy, stream, "copy.dcs"], None, None, copy_name
            feed = stream if fed else None
            sp, cp1 = pairs([*parlow, "/dev/stdin" if feed else stream, "left.dcs",
                             "right.dcs"], base, work, a.pairs, env, feed, base_feed,
                            base_out)
            _, m1 = report("parlow", sp, cp1, limit, name)
            feed = f"l{mib}.dcs" if fed else None
            jn, cp2 = pairs([*kestry, "/dev/stdin" if feed else f"l{mib}.dcs",
                             f"r{mib}.dcs", "joined.dcs"], base, work, a.pairs, env, feed,
                            base_feed, base_out)
            _, m2 = report("kestry", jn, cp2, limit, name)
            ok = ok and m1 and m2
        if "peak" in modes:
            ok = peak_size(parlow, kestry, work, d, mib, groups, rounds) and ok
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    os.rmdir(work)
    return ok


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
