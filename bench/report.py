#!/usr/bin/env python3
"""The table and the targets of a bench/run measurement.

Usage: report.py RESULTS LINE DATA WORKERS REPEAT WARM_UP RTT_MS
RESULTS holds one line per measured run: profile, scenario, wall seconds, peak KB, and the update run's
own seconds, the bytes it read from the client folder and the files it opened for that, as sync_bench
reports them (each "-" for other tools). LINE holds per profile what one request took on a fresh
and on an open connection. Each scenario is shown by the median of its runs, its peak memory by the
largest of them.
"""

import statistics
import sys

from request_lists import folders_of, read_manifest


def read_runs(path):
    runs = {}
    for line in open(path):
        profile, scenario, wall, peak, own, read, opened = line.rstrip("\n").split("\t")
        entry = runs.setdefault((profile, scenario), {"wall": [], "peak": [], "own": [], "read": [], "opened": []})
        entry["wall"].append(float(wall))
        entry["peak"].append(int(peak))
        for name, value, kind in (("own", own, float), ("read", read, int), ("opened", opened, int)):
            if value != "-":
                entry[name].append(kind(value))
    return runs


def read_sizes(data, profiles):
    sizes = {}
    for profile in profiles:
        files = read_manifest(f"{data}/{profile}/manifest.tsv")
        sizes[profile] = {"bytes": sum(size for _, size in files), "files": len(files),
                          "folders": len(folders_of(files))}
    return sizes


class Report:
    def __init__(self, runs, sizes, workers, rtt_ms):
        self.runs = runs
        self.sizes = sizes
        self.workers = workers
        self.rtt_ms = rtt_ms
        self.checks = []

    def wall(self, profile, scenario):
        return statistics.median(self.runs[(profile, scenario)]["wall"])

    def own(self, profile, scenario):
        own = self.runs[(profile, scenario)]["own"]
        return statistics.median(own) if own else None

    def most(self, profile, scenario, name):
        """The largest of the runs' counts (bytes read, files opened), or None for other tools."""
        counts = self.runs[(profile, scenario)][name]
        return max(counts) if counts else None

    def table(self):
        print(f"{'profile':8} {'run':16} {'wall s':>9} {'min s':>8} {'max s':>8} {'MB/s':>8} {'files/s':>9}"
              f" {'peak MB':>8} {'run s':>8} {'read MB':>9} {'opened':>7}")
        for (profile, scenario), entry in self.runs.items():
            wall = self.wall(profile, scenario)
            size = self.sizes[profile]
            moves_files = scenario != "listing-walk"
            speed = f"{size['bytes'] / 1e6 / wall:8.1f}" if moves_files and wall > 0 else f"{'':8}"
            rate = f"{size['files'] / wall:9.1f}" if moves_files and wall > 0 else f"{'':9}"
            own = self.own(profile, scenario)
            read = self.most(profile, scenario, "read")
            opened = self.most(profile, scenario, "opened")
            print(f"{profile:8} {scenario:16} {wall:9.3f} {min(entry['wall']):8.3f} {max(entry['wall']):8.3f}"
                  f" {speed} {rate} {max(entry['peak']) / 1024:8.1f} {'' if own is None else f'{own:8.3f}':>8}"
                  f" {'' if read is None else f'{read / 1e6:9.1f}':>9}"
                  f" {'' if opened is None or not scenario.endswith('warm') else opened:>7}")

    def ratio(self, name, numerator, denominator, limit=None):
        """numerator over denominator; each a wall time or a sum of them. No limit: shown, not judged."""
        value = numerator / denominator if denominator > 0 else float("inf")
        self.checks.append((name, f"{value:.2f} x", "" if limit is None else f"<= {limit} x",
                            None if limit is None else value <= limit))

    def read_share(self, profile, scenario, limit):
        """The most bytes one run read from the client folder, as a share of the tree."""
        read = self.most(profile, scenario, "read")
        share = read / self.sizes[profile]["bytes"] if read is not None else float("inf")
        self.checks.append((f"client bytes read {profile} {scenario.split('-')[-1]}", f"{share * 100:.2f} %",
                            f"<= {limit * 100:g} %", share <= limit))

    def memory(self, profile, scenario, limit_mb):
        peak = max(self.runs[(profile, scenario)]["peak"]) / 1024
        self.checks.append((f"peak memory {profile} {scenario}", f"{peak:.1f} MB", f"<= {limit_mb} MB",
                            peak <= limit_mb))

    def cold_against_curl(self, profile, limit):
        cold = self.wall(profile, "headless-cold")
        self.ratio(f"cold {profile} vs parallel curl + sync", cold, self.wall(profile, "curl + sync"), limit)
        self.ratio(f"cold {profile} vs parallel curl", cold, self.wall(profile, "curl"))

    def loopback_targets(self):
        self.cold_against_curl("uo", 1.1)
        self.cold_against_curl("many", 1.3)
        # A warm run reads only what changed: nothing changed here.
        for profile, limit in (("uo", 0.2), ("many", 0.6)):
            self.ratio(f"warm {profile} vs parallel openssl dgst", self.wall(profile, "headless-warm"),
                       self.wall(profile, "openssl-sha1"), limit)
        self.read_share("uo", "headless-warm", 0.01)
        for profile in ("uo", "many"):
            for start in ("cold", "warm"):
                self.ratio(f"window vs headless, {profile} {start} (run)", self.own(profile, f"window-{start}"),
                           self.own(profile, f"headless-{start}"), 1.1)
                self.ratio(f"window vs headless, {profile} {start} (process)",
                           self.wall(profile, f"window-{start}"), self.wall(profile, f"headless-{start}"))

    def line_targets(self):
        for profile in ("uo", "many"):
            self.cold_against_curl(profile, 1.1)
        for profile in ("uo", "many"):
            self.ratio(f"warm {profile} vs listing walk + openssl", self.wall(profile, "headless-warm"),
                       self.wall(profile, "listing-walk") + self.wall(profile, "openssl-sha1"))
        # Half of the 6.6 s that the warm run took at 20 ms before it kept an index and listed in parallel.
        if self.rtt_ms == 20:
            warm = self.wall("many", "headless-warm")
            self.checks.append(("warm many at 20 ms round trip", f"{warm:.2f} s", "<= 3.3 s", warm <= 3.3))
        self.read_share("uo", "headless-warm", 0.01)

    def judge(self):
        print(f"\n{'target':44} {'measured':>10} {'limit':>10}  result")
        for name, measured, limit, met in self.checks:
            verdict = "" if met is None else ("met" if met else "MISSED")
            print(f"{name:44} {measured:>10} {limit:>10}  {verdict}")
        judged = [met for *_, met in self.checks if met is not None]
        print(f"\n{sum(judged)} targets met, {len(judged) - sum(judged)} missed"
              " (lines without a limit are for comparison)")


def explain_line(line_path, sizes, workers, rtt_ms):
    print(f"\nThe line: every client reaches nginx through bench/delay_proxy.py, which holds each chunk back"
          f" {rtt_ms / 2:g} ms per direction and puts a new connection through after one round trip.")
    for line in open(line_path):
        profile, fresh, reused = line.split()
        print(f"  {profile}: one request on a fresh connection {float(fresh) * 1000:.1f} ms (TCP, TLS 1.3 and"
              f" the request: 3 round trips), on the open connection {float(reused) * 1000:.1f} ms")
    many = sizes["many"]["files"]
    print(f"  With one download at a time per worker, each file costs at least one round trip of its worker:"
          f" at most {workers} workers / {rtt_ms:g} ms = {workers * 1000 / rtt_ms:.0f} files/s, so {many}"
          f" small files take at least {many * rtt_ms / 1000 / workers:.0f} s however fast the line is.")


def main():
    results, line_path, data, workers, repeat, warm_up, rtt = sys.argv[1:8]
    workers, rtt_ms = int(workers), float(rtt)
    runs = read_runs(results)
    sizes = read_sizes(data, sorted({profile for profile, _ in runs}))
    report = Report(runs, sizes, workers, rtt_ms)
    where = f"over a line with a round trip of {rtt_ms:g} ms" if rtt_ms else "on loopback"
    warm_up_text = f" after {warm_up} warm-up run" if warm_up != "0" else ""
    print(f"\nSync benchmark {where}, {workers} workers; median of {repeat} run(s){warm_up_text}")
    print("wall s: the whole process timed from outside; run s: the update run alone, as sync_bench times it")
    report.table()
    print(f"\nlisting-walk: one PROPFIND of depth 1 per folder ({sizes['uo']['folders']} folders in uo,"
          f" {sizes['many']['folders']} in many), one after the other on one connection, as the update run"
          " walks the listing. The update run walks it twice (once to count the files, once to handle them),"
          " so a warm run costs at least two walks, the second overlapping the hashing.")
    print("curl + sync: parallel curl followed by `sync -f` on its folder, the same work as the update run,"
          " which ends by flushing the folder's file system; the targets are taken against it.")
    if rtt_ms:
        explain_line(line_path, sizes, workers, rtt_ms)
        report.line_targets()
    else:
        report.loopback_targets()
        print("window vs headless (run): the update run's own time in the window against the headless one; the"
              " window process also starts GTK and WebKit and loads the page (process).")
    for profile in ("uo", "many"):
        for start in ("cold", "warm"):
            report.memory(profile, f"headless-{start}", 32)
    report.judge()
    if warm_up == "0":
        print("A quick run on a few files without a warm-up: it shows that every scenario works; its ratios"
              " judge nothing.")


if __name__ == "__main__":
    main()
