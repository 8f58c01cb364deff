#!/usr/bin/env python3
"""Runs every benchmark of ktarvex beside its peer and writes one table (bench/run.sh calls this).

Both sides of a comparison run on the same tree in the same run, in turn, several times; each
figure is the median with the minimum and maximum of its runs.
"""
import argparse
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

SELECTIVE = "quokkazine"  # bench/benchcommon.h: in exactly 100 file names
UNSELECTIVE = "report"    # in every fifth file name


NOTES = """Notes:
- First index: ours is the server's own index service (parallel walk on all cores, then the layout
  for searching; the database is written after the index is searchable). `updatedb.plocate` and
  `find` use one thread, `fdfind` several. All three peers walk the same tree with nothing pruned.
- Whole-process queries: `ktarvex` loads the plug-in the way the suite does and asks the server,
  which was started once before and holds the index; `plocate` reads its database from the warm
  page cache. Both find the same entries (the marker words are in file names only). The listing
  is the headline: both write every path; a count compares two integers and flatters nobody.
  Peak RSS is the whole process's maximum resident size (GNU time's %M), median of three runs.
- Round trip: each answer sends the next request from the slot that received it; the socket peer is
  a blocking ping-pong with a forked process, frames of the same sizes.
- Page: from `getFileResults(i, 10000)` to `sigFileResults` in the host; the peer decodes the same
  reply bytes with Thrift's compact protocol and nothing else. Pages in turn are read as a host
  lists its hits: in chains of three, each page asked from the slot that received the one before;
  the first page of a chain follows the bench's own work and is not counted, so each page counted
  had only the host's reading of the one before to be built ahead in. A count between two pages
  keeps the page read ahead, if it still reads the hits counted. The client's share runs the same
  path against a stand-in server in the bench process that answers at once with ready bytes, so
  it leaves out the server's work (its share is the in-process row further down).
- Memory: VmRSS once the server has used no CPU for a second, minus the same for a server over an
  empty folder.
- Live update: as a host showing the results: after the file is created, wait for the server's
  change notice (or look again every 250 ms), read the count, search again if unchanged.
- Where the command line's time goes (`perf trace` of `ktarvex search -c quokkazine` against a
  running server, 1M entries, load about 10; 14.0 ms in all): before `main` 6.4 ms, of which
  opening the 20 libraries is 2.3 ms and relocating and starting them the rest; Qt's start
  (`QCoreApplication`, the locale) 1.5 ms; loading the plug-in, making the engine, its first log
  lines and the lock probe, until the connect, 1.9 ms; `initial` 0.6 ms; the search with both
  counts sent right behind it 2.7 ms, nearly all the server's search; writing and exit 0.7 ms.
  The process takes about 550 page faults, which cost this virtual machine several microseconds
  each: most of the start is the loader writing relocations into fresh pages, and OpenSSL's
  libcrypto and libssl, which Thrift's shared library needs for sockets we never use, take a
  quarter of those faults. Probes built alike, in one run: an empty C++ program 1.3 ms, with
  libcrypto linked 3.9 ms, with Qt Core 4.6 ms, with `QCoreApplication` 5.4 ms, with Thrift's
  library as well 8.3 ms. Tried without a gain beyond the noise (41 runs each, in turn):
  `-Wl,-O1 -Wl,--as-needed` with `-fno-semantic-interposition` on every target, binding every
  symbol at start (`LD_BIND_NOW`, 0.9 ms slower), Qt's own event loop instead of GLib's, and
  loading the libraries without OpenSSL first (0.6 ms more CPU); the plug-in exports only its
  interface already. Debian's `libthrift.a` holds position-dependent code (PC-relative
  references to libc's data), so neither the host runtime nor the plug-in can take Thrift
  statically without its OpenSSL.
- The first hit of 192,000: after the counts are asked, the server searches and ranks every hit
  (about 9 ms of the 19 under load) before the first page can go; the CLI ends as soon as `head`
  closes the pipe. The listing spends its CPU in the plug-in turning each page's UTF-8 into
  QStrings and decoding Thrift (the CLI's own writing is a few per cent of it); its peak memory
  stays at a few pages whatever the number of hits.
"""


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


SCALE_HEADING = "## Ten million entries"
SCALE_NOTES = """Notes on the rows at 1M and 10M entries:
- Pinned rows: both sides run under `taskset -c 0,1`, in turn, after a warm-up pair; ours is
  `ktarvex-bench build-index`, the server's own index service in one process from nothing to the
  index stored in its database, watches added, sizes and times collected; CPU is user + system
  of the whole process (wait4).
- Restart: the server is quit, then `ktarvex search --count` starts it again; it loads its
  database, answers, and walks the tree once to check the loaded index against the disk. The
  idle figure is taken once that walk is done (no CPU used for a second); the peak is the
  server's VmHWM over its whole life, load and check included.
- At 10M entries every row is one run (after the warm-up where one is said), but the queries:
  `ktarvex-bench server-side ROOT DB 1` over the restarted server's database, each query ten
  times after a round that warms the caches, the median shown.
"""


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.bin = self.build / "bin"
        self.work = Path(args.work)
        self.quick = args.quick
        self.runs = args.runs or (3 if self.quick else 7)
        self.index_entries = 50_000 if self.quick else 500_000
        self.query_entries = 100_000 if self.quick else 1_000_000
        self.results = {}
        self.rows = []
        self.bases = []  # every user folder this run made; their servers go when it ends
        self.load_at_start = os.getloadavg()[0]

    # -- helpers ---------------------------------------------------------------------------

    def tool(self, *argv, env=None, pin=None, keep=True):
        """Runs ktarvex-bench (under `taskset -c PIN` when pinned) and returns its BENCH lines by
        key; keep puts them in results.json under their own keys."""
        prefix = ["taskset", "-c", pin] if pin else []
        out = subprocess.run([*prefix, str(self.bin / "ktarvex-bench"), *map(str, argv)], env=env,
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        found = {}
        for line in out.splitlines():
            if line.startswith("BENCH "):
                rec = json.loads(line[6:])
                found[rec["key"]] = rec
        if keep:
            self.results.update(found)
        return found

    def alternate(self, key, commands, env=None, runs=None, warmup=1):
        argv = ["alternate", key, runs or self.runs, warmup]
        for name, cmd in commands:
            argv += [name, len(cmd), *cmd]
        return self.tool(*argv, env=env)

    def tree(self, entries):
        root = self.work / f"tree-{entries}"
        stamp = self.work / f"tree-{entries}.done"
        if stamp.exists() and root.is_dir():
            return root, dict(l.split("=", 1) for l in stamp.read_text().split())
        if root.exists():
            shutil.rmtree(root)
        log(f"generating a tree of {entries:,} entries in {root}")
        out = subprocess.run([str(self.bin / "ktarvex-treegen"), str(root), str(entries),
                              "--threads", str(min(8, os.cpu_count() or 1))],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        stamp.write_text(out)
        info = dict(l.split("=", 1) for l in out.split())
        log(f"generated in {info['seconds']} s")
        return root, info

    def user_env(self, name, roots):
        """A private user for the server: its own HOME, XDG folders and runtime dir."""
        base = self.work / f"user-{name}"
        if base not in self.bases:
            self.bases.append(base)
        if base.exists():
            self.stop_stale_server(base)
            shutil.rmtree(base)
        dirs = {"HOME": base / "home", "XDG_CONFIG_HOME": base / "config",
                "XDG_DATA_HOME": base / "data", "XDG_STATE_HOME": base / "state",
                "XDG_CACHE_HOME": base / "cache", "XDG_RUNTIME_DIR": base / "run"}
        for d in dirs.values():
            d.mkdir(parents=True)
        dirs["XDG_RUNTIME_DIR"].chmod(0o700)
        conf = dirs["XDG_CONFIG_HOME"] / "velmor-office" / "tarvex.conf"
        conf.parent.mkdir(parents=True)
        conf.write_text("[index]\nroots=" + ";".join(map(str, roots)) + "\n")
        env = dict(os.environ)
        for var in ("VELMOR_OFFICE_HOME", "VELMOR_OFFICE_LAUNCHER", "VELMOR_OFFICE_PLUGINS",
                    "VELMOR_OFFICE_LOG", "FLATPAK_ID", "SNAP"):
            env.pop(var, None)
        env.update({k: str(v) for k, v in dirs.items()})
        env["KTARVEX_BENCH_BASE"] = str(base)
        return env

    def stop_stale_server(self, base):
        """A server left running by an interrupted run would keep watching and holding memory."""
        env = dict(os.environ, **{k: str(base / d) for k, d in
                                  (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                                   ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                                   ("XDG_RUNTIME_DIR", "run"))})
        try:
            pid = self.server_pid(env)
            log(f"stopping the server {pid} left by an earlier run")
            self.quit_server(env, pid)
        except RuntimeError:
            pass
        self.end_processes_below(base)

    @staticmethod
    def processes_below(base):
        """Every process started with this user folder's environment: servers (which the launcher
        detaches, so no signal to this run reaches them), launchers, clients."""
        mark = f"KTARVEX_BENCH_BASE={base}".encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if mark in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                    found.append(int(pid))
            except OSError:
                continue  # gone, or another user's
        return found

    def end_processes_below(self, base, patience_s=10):
        """SIGTERM, then SIGKILL for what is still there; a pid is signalled only while it still
        carries the folder's mark, never once it may belong to another process."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.processes_below(base)
            for pid in pids:
                log(f"ending the process {pid} this run started ({sig.name})")
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            end = time.time() + patience_s
            while pids and self.processes_below(base) and time.time() < end:
                time.sleep(0.05)

    def stop_servers(self):
        """Ends what this run left running, however it ends; the measurements are over by then, so
        nothing needs a server's orderly quit."""
        for base in self.bases:
            self.end_processes_below(base)

    def database(self, env):
        return Path(env["XDG_DATA_HOME"]) / "velmor-office/tarvex/database/ntfs.db"

    def ktarvex(self, env, *args, timeout=900):
        done = subprocess.run([str(self.bin / "ktarvex"), *args], env=env, stdout=subprocess.PIPE,
                              text=True, timeout=timeout)
        # 1 is a search that found nothing, as over the empty baseline folder.
        if done.returncode not in (0, 1):
            raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout)
        return done.stdout

    def server_pid(self, env):
        lock = os.path.realpath(Path(env["XDG_RUNTIME_DIR"]) / "velmor-office" / "__KTARVEX_INSTANCE__.lock")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == lock:
                        return int(pid)
            except OSError:
                continue
        raise RuntimeError(f"no server holds {lock}")

    @staticmethod
    def cpu_ticks(pid):
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def settled_rss(self, pid, quiet_s=1.0, limit_s=300):
        """VmRSS in bytes once the process has used no CPU for quiet_s (background work done)."""
        end = time.time() + limit_s
        last = self.cpu_ticks(pid)
        while time.time() < end:
            time.sleep(quiet_s)
            now = self.cpu_ticks(pid)
            if now == last:
                break
            last = now
        status = Path(f"/proc/{pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024

    @staticmethod
    def lines_of(cmd, env):
        out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE).stdout
        return out.count(b"\n")

    @staticmethod
    def peak_rss(cmd, env, runs=3):
        """The median peak resident size in bytes of the command, output into /dev/null.

        Through GNU time: a child forked from this Python process would count its parent's pages.
        """
        peaks = []
        for _ in range(runs):
            done = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, cmd)], env=env, check=True,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            peaks.append(int(done.stderr.strip().splitlines()[-1]) * 1024)
        return statistics.median(peaks)

    def baseline_rss(self):
        """Memory is counted above that of a server over an empty folder."""
        empty = self.work / "empty-root"
        empty.mkdir(exist_ok=True)
        env = self.user_env("baseline", [empty])
        self.ktarvex(env, "search", "--count", SELECTIVE)
        pid = self.server_pid(env)
        rss = self.settled_rss(pid)
        self.quit_server(env, pid)
        return rss

    def quit_server(self, env, pid):
        try:
            self.ktarvex(env, "quit", timeout=120)
        except (subprocess.SubprocessError, OSError) as e:
            log(f"`ktarvex quit` failed ({e}); ending the server {pid}")
            os.kill(pid, signal.SIGTERM)
        end = time.time() + 120
        while Path(f"/proc/{pid}").exists() and time.time() < end:
            time.sleep(0.05)

    # -- the measurements ------------------------------------------------------------------

    def first_index(self):
        root, info = self.tree(self.index_entries)
        n = int(info["entries"])
        env = self.user_env("index", [root])
        out = self.work / "db-index"
        out.mkdir(exist_ok=True)
        internal = out / "ours.log"
        internal.unlink(missing_ok=True)
        log(f"first index of {n:,} entries: ours, updatedb.plocate, find, fd")
        key = f"index{n}"
        self.alternate(key, [
            ("ours", [self.bin / "ktarvex-bench", "build-index", root, out / "ours.db", internal]),
            ("plocate", self.plocate_cmd(root, out / "plocate.db")),
            ("find", ["find", root, "-printf", r"%s %T@ %p\n"]),
            ("fd", ["fdfind", "--hidden", "--no-ignore", ".", root]),
        ], env=env, runs=max(3, self.runs - 2))
        # The first line is the warm-up's.
        ready = sorted(float(l.split()[0]) for l in internal.read_text().splitlines()[1:])
        self.results[key + "/ours-ready"] = {"median": statistics.median(ready), "min": ready[0],
                                             "max": ready[-1], "n": len(ready), "unit": "ms"}
        r = self.results
        label = f"first index, {n // 1000}k entries"
        ready, whole = r[key + "/ours-ready"], r[key + "/ours"]
        self.row(f"{label}: ours until searchable (server build time) vs `updatedb.plocate`, pruning off",
                 ready, r[key + "/plocate"], "ratio", "< 1.0× plocate", lambda x: x < 1.0)
        self.row(f"{label}: ours until also stored in its database (whole process) vs `updatedb.plocate`",
                 whole, r[key + "/plocate"], "ratio", "< 1.0× plocate", lambda x: x < 1.0)
        self.row(f"{label}: ours until searchable vs `find -printf '%s %T@ %p\\n'`",
                 ready, r[key + "/find"], "ratio", "", None)
        self.row(f"{label}: ours until searchable vs `fdfind --hidden --no-ignore` (paths only)",
                 ready, r[key + "/fd"], "ratio", "", None)

    def queries_and_server(self):
        root, info = self.tree(self.query_entries)
        n = int(info["entries"])
        locate_db = self.work / f"plocate-{n}.db"
        log(f"updatedb.plocate over {n:,} entries")
        subprocess.run(self.plocate_cmd(str(root), str(locate_db)), check=True)

        baseline = self.baseline_rss()

        env = self.user_env("query", [root])
        log(f"first start of the server over {n:,} entries")
        t0 = time.monotonic()
        self.ktarvex(env, "search", "--count", "--timeout", "900", SELECTIVE)
        first_start = (time.monotonic() - t0) * 1000
        pid = self.server_pid(env)
        rss = self.settled_rss(pid)
        self.results[f"server{n}/first-start"] = {"median": first_start, "min": first_start,
                                                   "max": first_start, "n": 1, "unit": "ms"}
        self.row(f"first start over {n // 1000}k entries: `ktarvex search --count` starting the server, "
                 "until its answer (one run)", self.results[f"server{n}/first-start"], None, "", "", None)

        log("whole-process queries: listing, the first hit and a count, ktarvex vs plocate")
        ktx = str(self.bin / "ktarvex")
        # Output goes to a file or /dev/null, so ktarvex writes what it writes into a pipe.
        listing = self.alternate(f"listing{n}", [
            ("ours", [ktx, "search", UNSELECTIVE]),
            ("plocate", ["plocate", "-d", locate_db, UNSELECTIVE]),
        ], env=env, runs=self.runs * 2, warmup=1)
        first = self.alternate(f"first-hit{n}", [
            ("ours", ["sh", "-c", f'"$0" search {UNSELECTIVE} | head -1', ktx]),
            ("plocate", ["sh", "-c", f'plocate -d "$0" {UNSELECTIVE} | head -1', locate_db]),
        ], env=env, runs=self.runs * 3, warmup=2)
        sel = self.alternate(f"selective{n}", [
            ("ours", [ktx, "search", "-c", SELECTIVE]),
            ("plocate", ["plocate", "-c", "-d", locate_db, SELECTIVE]),
            # What starting the process costs before any search: the same libraries, Qt, no plug-in.
            ("start-only", [ktx, "--version"]),
        ], env=env, runs=self.runs * 3, warmup=2)

        def hits(rec):
            return sum(int(x) for x in re.findall(r"\d+", rec["output"]))

        for rec in sel.values():
            rec["hits"] = hits(rec)
        listed = {name: self.lines_of(cmd, env) for name, cmd in
                  (("ours", [ktx, "search", UNSELECTIVE]),
                   ("plocate", ["plocate", "-d", str(locate_db), UNSELECTIVE]))}
        peak = {name: self.peak_rss(cmd, env) for name, cmd in
               (("ours", [ktx, "search", UNSELECTIVE]),
                ("plocate", ["plocate", "-d", str(locate_db), UNSELECTIVE]))}
        self.results[f"listing{n}/hits"] = listed
        self.results[f"listing{n}/peak-rss"] = peak
        self.row(f"listing {listed['ours']:,} hits, {n // 1000}k entries, whole process, one path per "
                 f"line into /dev/null: `ktarvex search {UNSELECTIVE}` vs `plocate {UNSELECTIVE}` "
                 f"({listed['plocate']:,} hits)",
                 listing[f"listing{n}/ours"], listing[f"listing{n}/plocate"], "ratio", "< 0.5×",
                 lambda x: x < 0.5)
        self.row(f"the first hit: `ktarvex search {UNSELECTIVE} | head -1` vs "
                 f"`plocate {UNSELECTIVE} | head -1` (both through `sh -c`)",
                 first[f"first-hit{n}/ours"], first[f"first-hit{n}/plocate"], "ratio", "< 2.0×",
                 lambda x: x < 2.0)
        self.row(f"count, selective ({sel[f'selective{n}/ours']['hits']} hits), whole process: "
                 f"`ktarvex search -c {SELECTIVE}` vs `plocate -c` ({sel[f'selective{n}/plocate']['hits']} hits)",
                 sel[f"selective{n}/ours"], sel[f"selective{n}/plocate"], "ratio", "< 1.0×",
                 lambda x: x < 1.0)
        self.row("of which starting the process: `ktarvex --version` (the same libraries and Qt, no plug-in, "
                 "no server) vs `plocate -c`", sel[f"selective{n}/start-only"], sel[f"selective{n}/plocate"],
                 "ratio", "", None)
        self.value(f"CLI peak RSS listing {listed['ours']:,} hits into /dev/null "
                   f"(plocate: {peak['plocate'] / 2**20:.1f} MiB)",
                   peak["ours"] / 2**20, "MiB", "< 64 MiB", peak["ours"] < 64 * 2**20)

        log("through the engine: round trip, a page of 10,000, live updates")
        live_dir = root
        eng = self.tool("engine", self.runs, "roundtrip,page,live", live_dir, env=env)
        rt = eng["roundtrip/engine"]
        self.row(f"request round trip through the engine, getFilesCount → sigFilesCount "
                 f"({rt['request_bytes']} B / {rt['reply_bytes']} B) vs raw Unix-socket ping-pong",
                 rt, eng["roundtrip/socket"], "ratio", "< 2.0×", lambda x: x < 2.0)
        pg, dec = eng["page/engine"], eng["page/decode"]
        to_rate = lambda rec: {"median": rec["entries"] / rec["median"] * 1000,
                               "min": rec["entries"] / rec["max"] * 1000,
                               "max": rec["entries"] / rec["min"] * 1000, "unit": "entries/s"}
        self.row(f"page of 10,000 hits through the engine to sigFileResults ({pg['reply_bytes'] / 1e6:.1f} MB), "
                 "pages in turn, vs raw Thrift compact decode of the same bytes",
                 to_rate(pg), to_rate(dec), "ratio", "> 0.5×", lambda x: x > 0.5)
        self.row("the same, each page asked after a count (which keeps the page read ahead)",
                 to_rate(eng["page/engine-cold"]), to_rate(eng["page/decode-cold"]), "ratio", "", None)
        cl = self.tool("engine", self.runs, "client")
        self.row("the client's share of a page of 10,000: the same path against a stand-in server answering "
                 f"with ready bytes ({cl['page/client']['reply_bytes'] / 1e6:.1f} MB) vs raw decode of those bytes",
                 to_rate(cl["page/client"]), to_rate(cl["page/client-decode"]), "ratio", "", None)
        rss_after = self.settled_rss(pid)
        per_entry = (rss - baseline) / n
        per_entry_after = (rss_after - baseline) / n
        self.results[f"memory{n}"] = {"baseline": baseline, "rss": rss, "rss_after": rss_after}
        self.value(f"memory per indexed entry, {n // 1000}k entries: (server VmRSS − VmRSS over an empty root) ÷ entries; "
                   f"{rss / 2**20:.0f} MiB − {baseline / 2**20:.0f} MiB; "
                   f"after the queries {per_entry_after:.1f} B",
                   per_entry, "B", "< 80 B", per_entry < 80 and per_entry_after < 80)
        lv = eng["live/visible"]
        self.row("live update: file created → visible in the hits (through the engine; judged on the max)",
                 lv, None, "", "< 1 s", None)
        self.rows[-1]["result"] = "PASS" if lv["max"] < 1000 else "MISS"

        self.quit_server(env, pid)
        db = self.database(env)
        db_bytes = sum(p.stat().st_size for p in db.parent.glob(db.name + "*"))
        self.value(f"database bytes per entry, {n // 1000}k entries ({db_bytes / 2**20:.0f} MiB; "
                   f"`plocate.db` {locate_db.stat().st_size / n:.1f} B)",
                   db_bytes / n, "B", "< 64 B", db_bytes / n < 64)
        self.results[f"db{n}"] = {"bytes": db_bytes, "plocate": locate_db.stat().st_size}

        log("inside the server: load, queries, sorting")
        side = self.tool("server-side", root, db, self.runs, env=env)
        ld = side["load/service"]
        self.row(f"load of {n // 1000}k entries from the database to a searchable index "
                 f"(read {side['load/read']['median']:.0f} ms + layout {side['load/layout']['median']:.0f} ms)",
                 ld, None, "", "< 1.5 s", None)
        self.rows[-1]["result"] = "PASS" if ld["median"] < 1500 else "MISS"
        for k, label in [("query/selective", "selective"), ("query/unselective", "unselective"),
                         ("query/two-terms", "two terms"), ("query/wildcard", "wildcard"),
                         ("query/path", "full path")]:
            q = side[k]
            self.row(f"server-side query, {n // 1000}k entries, {label} `{q['query']}` ({q['hits']:,} hits)",
                     q, None, "", "< 10 ms", None)
            self.rows[-1]["result"] = "PASS" if q["median"] < 10 else "MISS"
        # A regular expression reads every name: it has a scan's budget.
        for k, label, budget in [("query/case", "exact case", 10), ("query/regex", "regex", 25),
                                 ("query/regex-path", "regex over paths", 25),
                                 ("query/ext", "extension", 10), ("query/size", "size", 10),
                                 ("query/dm", "date modified", 10), ("query/age", "age", 10),
                                 ("query/negated-forms", "forms under ! and |", 10)]:
            q = side[k]
            text = q["query"].replace("|", "\\|")  # a bare | would end the table cell
            self.row(f"server-side query, {n // 1000}k entries, {label} `{text}` ({q['hits']:,} hits)",
                     q, None, "", f"< {budget} ms", None)
            self.rows[-1]["result"] = "PASS" if q["median"] < budget else "MISS"
        for k in ("name", "size", "date"):
            s = side[f"sort/{k}"]
            self.row(f"sort of {s['hits']:,} hits by {k} (rank lookup, in the server)", s, None, "",
                     "< 5 ms", None)
            self.rows[-1]["result"] = "PASS" if s["median"] < 5 else "MISS"
        s = side["sort/relevance"]
        self.row(f"relevance order of {s['hits']:,} unsorted hits (in the server)", s, None, "",
                 "< 5 ms", None)
        self.rows[-1]["result"] = "PASS" if s["median"] < 5 else "MISS"

        # The index's share of a live update, on generated entries of this size and of 100k.
        lc = self.tool("live-change", self.runs, "100000", str(n))
        lv = lc[f"live-change/visible/{n}"]
        self.row(f"live change in the index, {n // 1000}k entries: one file added → found by a search "
                 f"with its path (in-process; no file system, no database)", lv, None, "", "< 150 ms", None)
        self.rows[-1]["result"] = "PASS" if lv["median"] < 150 else "MISS"
        lg = lc[f"live-change/gone/{n}"]
        self.row(f"live change in the index, {n // 1000}k entries: that file deleted → no longer found "
                 f"(in-process)", lg, None, "", "< 150 ms", None)
        self.rows[-1]["result"] = "PASS" if lg["median"] < 150 else "MISS"
        if n != 100000:
            ratio = lc["live-change/ratio"]["median"]
            self.value(f"live change in the index, {n // 1000}k ÷ 100k entries (the same run)",
                       ratio, "×", "< 2", ratio < 2)
        pe, pc = side["page/server-entries"], side["page/server-encode"]
        self.row(f"the server's share of a page of {pe['entries']:,} hits, in-process: building the entries "
                 f"(names, full paths); then their compact encoding takes {self.fmt(pc)}",
                 pe, None, "", "", None)
        pd = side["page/server-direct"]
        both = {k: pe[k] + pc[k] for k in ("median", "min", "max")}
        self.row(f"the same page written straight from the index into the reply, in slices (the same bytes) "
                 "vs building the entries then the generated writer",
                 pd, both, "ratio", "", None)
        gs, gw = side["page/greedy-slice"], side["page/greedy-whole-encode"]
        self.row(f"a page of {gs['entries']:,} hits, in-process: the longest the loop is held at once "
                 "(one slice) vs the generated writer encoding the whole page",
                 gs, gw, "ratio", "", None)
        self.value(f"index bytes per entry held by the snapshot (in-process, {n // 1000}k)",
                   side["memory/index"]["median"], "B", "", None)

    # -- ten million entries ----------------------------------------------------------------

    @staticmethod
    def timed(cmd, env=None):
        """Wall milliseconds and CPU seconds (user + system) of one whole process."""
        t0 = time.monotonic()
        p = subprocess.Popen([str(c) for c in cmd], env=env, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise subprocess.CalledProcessError(p.returncode, cmd)
        return (time.monotonic() - t0) * 1000, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024

    @staticmethod
    def summary(values, unit="ms"):
        values = sorted(values)
        return {"median": statistics.median(values), "min": values[0], "max": values[-1],
                "n": len(values), "unit": unit}

    @staticmethod
    def peak_of(pid):
        status = Path(f"/proc/{pid}/status").read_text()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) * 1024

    @staticmethod
    def plocate_cmd(root, out):
        """updatedb.plocate over ROOT with nothing pruned, as every comparison runs it."""
        return ["updatedb.plocate", "-U", root, "-o", out, "--prune-bind-mounts", "no",
                "--prunepaths", "", "--prunefs", "", "--prunenames", "", "-l", "0"]

    def scale(self):
        sizes = [100_000] if self.quick else [1_000_000, 10_000_000]
        baseline = self.baseline_rss()
        for n in sizes:
            root, info = self.tree(n)
            n = int(info["entries"])
            label = f"{n / 1e6:g}M entries"
            out = self.work / f"db-scale-{n}"
            out.mkdir(exist_ok=True)
            runs = 1 if n > 1_000_000 else max(3, self.runs - 2)

            log(f"first index of {n:,} entries on 2 cores: ours until stored vs updatedb.plocate")
            pinned = {"ours": [], "plocate": [], "ours-cpu": [], "plocate-cpu": []}
            internal = out / "ours.log"
            internal.unlink(missing_ok=True)
            for r in range(runs + 1):  # the first pair warms the page cache
                for name, cmd in (("ours", [self.bin / "ktarvex-bench", "build-index", root,
                                            out / "ours.db", internal]),
                                  ("plocate", self.plocate_cmd(root, out / "plocate.db"))):
                    wall, cpu, _ = self.timed(["taskset", "-c", "0,1", *cmd])
                    if r:
                        pinned[name].append(wall)
                        pinned[name + "-cpu"].append(cpu)
            ours, peer = self.summary(pinned["ours"]), self.summary(pinned["plocate"])
            self.results[f"pinned{n}"] = {k: self.summary(v, "s" if k.endswith("cpu") else "ms")
                                          for k, v in pinned.items()}
            self.row(f"first index, {label}, pinned to 2 cores (`taskset -c 0,1`): ours until stored in "
                     f"its database (whole process, sizes and times collected; CPU "
                     f"{statistics.median(pinned['ours-cpu']):.1f} s) vs `updatedb.plocate` on the same 2 "
                     f"cores (CPU {statistics.median(pinned['plocate-cpu']):.1f} s)",
                     ours, peer, "ratio", "< 0.8×", lambda x: x < 0.8)

            log(f"first index of {n:,} entries on all cores, in-process")
            internal.unlink(missing_ok=True)
            walls, cpus, peaks = [], [], []
            for r in range(runs):
                wall, cpu, peak = self.timed([self.bin / "ktarvex-bench", "build-index", root,
                                              out / "ours.db", internal])
                walls.append(wall)
                cpus.append(cpu)
                peaks.append(peak)
            ready = [float(l.split()[0]) for l in internal.read_text().splitlines()]
            self.row(f"first index, {label}, all {os.cpu_count()} cores: until searchable (in-process "
                     f"service, the database write not included); until also stored "
                     f"{self.fmt(self.summary(walls))} whole process, CPU {statistics.median(cpus):.1f} s",
                     self.summary(ready), None, "", "< 5 s" if n >= 10_000_000 else "", None)
            if n >= 10_000_000:
                self.rows[-1]["result"] = "PASS" if statistics.median(ready) < 5000 else "MISS"

            log(f"the server over {n:,} entries: first start, then a restart")
            env = self.user_env(f"scale-{n}", [root])
            self.ktarvex(env, "search", "--count", "--timeout", "900", SELECTIVE)
            pid = self.server_pid(env)
            first_idle, first_peak = self.settled_rss(pid), self.peak_of(pid)
            self.quit_server(env, pid)
            t0 = time.monotonic()
            self.ktarvex(env, "search", "--count", "--timeout", "900", SELECTIVE)
            restart = (time.monotonic() - t0) * 1000
            pid = self.server_pid(env)
            # Idle once the walk that checks the loaded index against the disk is done.
            idle, peak = self.settled_rss(pid), self.peak_of(pid)
            self.quit_server(env, pid)
            self.row(f"restart to searchable, {label}: `ktarvex search --count` starting the server, which "
                     "loads its database, until the answer (whole process, one run)",
                     self.summary([restart]), None, "", "< 3 s", None)
            self.rows[-1]["result"] = "PASS" if restart < 3000 else "MISS"
            per = lambda b: (b - baseline) / n
            self.results[f"restart-memory{n}"] = {"baseline": baseline, "first_idle": first_idle,
                                                  "first_peak": first_peak, "idle": idle, "peak": peak}
            self.value(f"server RSS per entry after a restart, idle, {label}: (VmRSS − VmRSS over an empty "
                       f"root) ÷ entries, once the check against the disk is done; after the first build "
                       f"{per(first_idle):.1f} B", per(idle), "B", "< 70 B", per(idle) < 70)
            self.value(f"server RSS per entry after a restart, peak, {label}: (VmHWM − VmRSS over an empty "
                       f"root) ÷ entries, load and check included; the first build's peak "
                       f"{per(first_peak):.1f} B", per(peak), "B", "< 90 B", per(peak) < 90)
            if n >= 10_000_000:
                self.scale_queries(root, self.database(env), n, label, env)

    # The five query rows of 1M again over the database of the server above, in process, on all
    # cores and pinned to two.
    SCALE_QUERIES = [("query/selective", "selective"), ("query/unselective", "unselective"),
                     ("query/two-terms", "two terms"), ("query/wildcard", "wildcard"),
                     ("query/path", "full path")]

    def scale_queries(self, root, db, n, label, env):
        for pin, cores in ((None, f"all {os.cpu_count()} cores"), ("0,1", "pinned to 2 cores (`taskset -c 0,1`)")):
            log(f"server-side queries over {n:,} entries, {cores}")
            side = self.tool("server-side", root, db, 1, env=env, pin=pin, keep=False)
            self.results[f"scale-queries{n}-{'pinned' if pin else 'all'}"] = side
            for key, what in self.SCALE_QUERIES:
                q = side[key]
                self.row(f"server-side query, {label}, {cores}: {what} `{q['query']}` ({q['hits']:,} hits; "
                         "in process, the index loaded from the database)",
                         q, None, "", "" if pin else "< 10 ms", None)
                if not pin:
                    self.rows[-1]["result"] = "PASS" if q["median"] < 10 else "MISS"

    # -- the table -------------------------------------------------------------------------

    @staticmethod
    def fmt(rec):
        if rec is None:
            return "—"
        unit = rec.get("unit", "ms")
        if unit == "ms" and rec["median"] >= 1000:
            f = lambda v: f"{v / 1000:.2f}"
            unit = "s"
        elif unit == "entries/s":
            f = lambda v: f"{v / 1e6:.2f}"
            unit = "M entries/s"
        else:
            f = lambda v: f"{v:.3g}" if v < 100 else f"{v:.0f}"
        if rec.get("n", 2) == 1 or rec["min"] == rec["max"]:
            return f"{f(rec['median'])} {unit}"
        return f"{f(rec['median'])} {unit} ({f(rec['min'])}–{f(rec['max'])})"

    def row(self, figure, ours, peer, kind, target, check):
        ratio = None
        if kind == "ratio" and peer is not None:
            ratio = ours["median"] / peer["median"]
        result = ""
        if check is not None and ratio is not None:
            result = "PASS" if check(ratio) else "MISS"
        self.rows.append({"figure": figure, "ours": self.fmt(ours), "peer": self.fmt(peer),
                          "ratio": f"{ratio:.2f}×" if ratio is not None else "—",
                          "target": target or "—", "result": result or "info"})

    def value(self, figure, value, unit, target, ok):
        self.rows.append({"figure": figure, "ours": f"{value:.1f} {unit}", "peer": "—", "ratio": "—",
                          "target": target or "—",
                          "result": "info" if ok is None else ("PASS" if ok else "MISS")})

    def machine(self):
        mem = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
        cpu = re.search(r"model name\s*:\s*(.*)", Path("/proc/cpuinfo").read_text())
        # stat -f names ext4 "ext2/ext3" (they share a magic number); the mount table does not.
        fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", str(self.work)],
                            stdout=subprocess.PIPE, text=True).stdout.strip()
        if not fs:
            fs = subprocess.run(["stat", "-f", "-c", "%T", str(self.work)], stdout=subprocess.PIPE,
                                text=True).stdout.strip()
        versions = []
        for cmd in (["plocate", "--version"], ["find", "--version"], ["fdfind", "--version"]):
            try:
                versions.append(subprocess.run(cmd, stdout=subprocess.PIPE, text=True).stdout.splitlines()[0])
            except (OSError, IndexError):
                pass
        return (f"{os.cpu_count()} cores ({cpu.group(1) if cpu else platform.processor()}), "
                f"{mem / 2**20:.1f} GiB memory, kernel {platform.release()}, trees on {fs} in "
                f"{self.work}; load average {self.load_at_start:.1f} at the start, "
                f"{os.getloadavg()[0]:.1f} at the end; peers: {', '.join(versions)}")

    def table(self):
        lines = ["| Figure | Ours | Peer in the same run | Ratio | Target | Result |",
                 "|---|---|---|---|---|---|"]
        for r in self.rows:
            lines.append(f"| {r['figure']} | {r['ours']} | {r['peer']} | {r['ratio']} | {r['target']} | {r['result']} |")
        return "\n".join(lines)

    def write(self):
        when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        mode = "quick run (small trees, few runs)" if self.quick else "full run"
        text = (f"# ktarvex benchmarks\n\n{mode}, {when}, `bench/run.sh{' --quick' if self.quick else ''}`.\n\n"
                f"Machine: {self.machine()}.\n\n"
                "Every comparison ran both sides on the same tree in the same run, in turn; figures are "
                f"medians with (min–max) of {self.runs} or more runs after a warm-up, all with a warm "
                "page cache. Whole-process figures are wall times from start to exit. Ratios are ours "
                "÷ peer of the medians (for entries/s: ours ÷ peer of the rates).\n\n"
                + self.table() + "\n\n" + NOTES)
        out = Path(self.args.out)
        if self.args.only in ("index", "queries") and out.exists():
            # The rows of the section not run, and the scale section, stay as their runs left them.
            old = out.read_text()
            kept_scale = old.split(SCALE_HEADING)[1] if SCALE_HEADING in old else "\n\n" + SCALE_NOTES
            # So do the notes below the table, which speak of those rows too.
            old_top = old.split(SCALE_HEADING)[0].splitlines()
            last_row = max((i for i, l in enumerate(old_top) if l.startswith("| ")), default=None)
            kept_notes = "\n".join(old_top[last_row + 1:]).strip("\n") if last_row is not None else ""
            if kept_notes:
                text = text.replace("\n\n" + NOTES, "\n\n" + kept_notes + "\n")
            index_row = lambda line: line.startswith("| first index")
            rows = [l for l in old.split(SCALE_HEADING)[0].splitlines() if l.startswith("| ")
                    and not l.startswith("| Figure") and (index_row(l) == (self.args.only == "queries"))]
            table = self.table().splitlines()
            table = table[:2] + (rows + table[2:] if self.args.only == "queries" else table[2:] + rows)
            text = text.replace(self.table(), "\n".join(table))
            text = text.replace(f"`bench/run.sh{' --quick' if self.quick else ''}`",
                                f"`bench/run.sh --only {self.args.only}` (the other rows kept from their last run)", 1)
            text += f"\n{SCALE_HEADING}{kept_scale}"
        elif self.args.only == "scale" and out.exists():
            # The other rows stay as their own run left them.
            kept = out.read_text().split(SCALE_HEADING)[0].rstrip("\n")
            text = (f"{kept}\n\n{SCALE_HEADING}\n\n{mode}, {when}, `bench/run.sh --only scale`.\n\nMachine: {self.machine()}.\n\n"
                    + self.table() + "\n\n" + SCALE_NOTES)
        else:
            text += "\n" + SCALE_NOTES
        print(text)
        out.write_text(text)
        (self.work / "results.json").write_text(json.dumps(self.results, indent=1))
        log(f"wrote {out}")


def main():
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    p.add_argument("--work", default="/var/tmp/ktarvex-bench")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--runs", type=int, default=0)
    p.add_argument("--out", default=str(here / "RESULTS.md"))
    p.add_argument("--only", choices=["index", "queries", "scale"], default=None)
    args = p.parse_args()
    Path(args.work).mkdir(parents=True, exist_ok=True)
    b = Bench(args)

    # A run that is told to stop (kill, a closed terminal) unwinds as Ctrl-C does.
    def leave(signum, frame):
        raise SystemExit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, leave)
    try:
        if args.only in (None, "index"):
            b.first_index()
        if args.only in (None, "queries"):
            b.queries_and_server()
        if args.only in (None, "scale"):
            b.scale()
    finally:
        # Seconds at most: not cut short by a second Ctrl-C.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        b.stop_servers()
    b.write()


if __name__ == "__main__":
    main()
