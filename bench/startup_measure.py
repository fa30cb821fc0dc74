"""The measuring part of bench/startup: starts the floor and the launcher in turns on a private X server,
reads their start-up marks and their memory after an idle spell, and prints medians and the targets.

    python3 startup_measure.py --launcher BIN [--earlier-launcher BIN] --floor BIN --floor-page HTML
                               --work DIR --forum-log FILE [--starts N] [--idle S] [--no-bus-starts N]

Times are taken from CLOCK_MONOTONIC just before the process is started to the marks the program writes
(RODAZUVAVI_STARTUP_TRACE); "answer" is the time from READY to the filled page. "CPU" is the processor
time the program and its WebKit processes used up to the end of the idle spell: less at the mercy of
other load on the machine than the wall-clock times. Memory is read from
/proc/PID/smaps_rollup: RSS and PSS of the program's own process and the sums over its descendants (the
WebKit processes). The targets are judged on RSS; PSS, which shares the pages of common libraries among
the processes that map them, is shown beside it.
"""

import argparse
import contextlib
import os
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

BUS_CONFIGURATION = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Longest a start may take to fill its page and fall idle after it.
START_LIMIT_S = 60


class Failure(Exception):
    pass


def start_announcing(command, what):
    """Starts a server that writes one line to descriptor 9 once it is ready; returns it and the line."""
    reader, writer = os.pipe()
    process = subprocess.Popen([part.replace("@FD@", str(writer)) for part in command], pass_fds=(writer,),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(writer)
    # The line may come in pieces; a server whose write fails (the reader gone) ends itself.
    announced = b""
    deadline = time.monotonic() + 30
    while not announced.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([reader], [], [], max(0.0, deadline - time.monotonic()))
        piece = os.read(reader, 4096) if ready else b""
        if not piece:
            break
        announced += piece
    os.close(reader)
    if not announced.endswith(b"\n"):
        process.kill()
        process.wait()
        raise Failure(f"{what} did not start")
    return process, announced.decode().splitlines()[0]


def process_table():
    """Parent of every process, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    return parents


def descendants(pid):
    parents = process_table()
    found, frontier = [], [pid]
    while frontier:
        current = frontier.pop()
        children = [child for child, parent in parents.items() if parent == current]
        found.extend(children)
        frontier.extend(children)
    return found


def memory_kb(pid):
    """RSS and PSS of one process in KB, from smaps_rollup; zeros for a process that has gone."""
    values = {"Rss": 0, "Pss": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                name, _, rest = line.partition(":")
                if name in values:
                    values[name] = int(rest.split()[0])
    except OSError:
        pass
    return values["Rss"], values["Pss"]


def largest_mappings(pid, count=8):
    """The files (or kinds of anonymous memory) that hold most of a process's RSS: (name, KB)."""
    totals, current = {}, "?"
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                head = line.split()
                if head and "-" in head[0] and not head[0].endswith(":"):
                    current = os.path.basename(head[5]) if len(head) > 5 else "[anonymous]"
                elif head and head[0] == "Rss:":
                    totals[current] = totals.get(current, 0) + int(head[1])
    except OSError:
        return []
    return sorted(totals.items(), key=lambda item: -item[1])[:count]


def cpu_ms(pid):
    """User and system CPU time a process has used so far, in ms (the kernel counts in clock ticks)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


class TraceReader(threading.Thread):
    """Collects the marks of a program's standard error, and its other lines for a failure report."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.marks = []  # (event, ns)
        self.other = []
        self.changed = threading.Condition()

    def run(self):
        for raw in self.stream:
            line = raw.decode(errors="replace").rstrip("\n")
            parts = line.split()
            with self.changed:
                if len(parts) == 3 and parts[0] == "startup-trace" and parts[2].isdigit():
                    self.marks.append((parts[1], int(parts[2])))
                else:
                    self.other.append(line)
                self.changed.notify_all()

    def first(self, event, after=0):
        return next((ns for name, ns in self.marks if name == event and ns >= after), None)

    def filled(self, kind):
        """When the page had everything of its start: the launcher's outbox drained after READY was
        answered; the floor's load finished and its message sent."""
        if kind == "floor":
            loaded, message = self.first("page-load-finished"), self.first("page-message")
            return max(loaded, message) if loaded is not None and message is not None else None
        answered = self.first("ready-answered")
        return self.first("page-outbox-drained", answered) if answered is not None else None

    def wait_filled_and_idle(self, kind, idle_s, limit_s):
        """Waits until the page is filled, then until no mark has come for idle_s seconds."""
        deadline = time.monotonic() + limit_s
        with self.changed:
            while self.filled(kind) is None:
                if time.monotonic() > deadline or not self.is_alive():
                    return False
                self.changed.wait(0.05)
            while True:
                count = len(self.marks)
                self.changed.wait(idle_s)
                if len(self.marks) == count:
                    return True
                if time.monotonic() > deadline:
                    return False


def end_process(process):
    left = descendants(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    # The web engine's processes end with their parent; one that does not is ended by its id.
    deadline = time.monotonic() + 5
    for pid in left:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def forum_requests(log):
    with open(log) as lines:
        return sum(1 for line in lines if line.startswith("forum-request"))


def one_start(name, kind, command, environment, options):
    """One start: the times in ms from the start to each mark, and the memory after the idle spell."""
    requests_before = forum_requests(options.forum_log) if kind == "launcher" else 0
    started = time.monotonic_ns()
    process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
    reader = TraceReader(process.stderr)
    reader.start()
    try:
        if not reader.wait_filled_and_idle(kind, options.idle, START_LIMIT_S):
            raise Failure(f"{name} did not fill its page and fall idle within {START_LIMIT_S} s; "
                          f"marks {reader.marks}; output:\n" + "\n".join(reader.other[-20:]))
        own_rss, own_pss = memory_kb(process.pid)
        own_largest = largest_mappings(process.pid)
        children = [(pid, process_name(pid), *memory_kb(pid)) for pid in descendants(process.pid)]
        cpu = cpu_ms(process.pid) + sum(cpu_ms(child[0]) for child in children)
    finally:
        end_process(process)
    marks = {"mapped": reader.first("window-mapped"), "ready": reader.first("page-message"),
             "filled": reader.filled(kind)}
    missing = [name for name, ns in marks.items() if ns is None]
    if missing:
        raise Failure(f"{name}: no mark for {', '.join(missing)}; marks {reader.marks}")
    if kind == "launcher" and forum_requests(options.forum_log) <= requests_before:
        raise Failure(f"{name} did not ask the forum for its news (its log.txt says why)")
    result = {name: (ns - started) / 1e6 for name, ns in marks.items()}
    result.update(cpu=cpu, own_rss=own_rss, own_pss=own_pss, child_rss=sum(c[2] for c in children),
                  child_pss=sum(c[3] for c in children),
                  children=", ".join(sorted(f"{c[1]} {c[2] // 1024} MB" for c in children)),
                  own_largest=", ".join(f"{name} {kb / 1024:.1f}" for name, kb in own_largest))
    return result


def median(rows, key):
    return statistics.median(row[key] for row in rows)


def print_series(title, series):
    print(f"\n{title}")
    print(f"{'program':26} {'starts':>6} {'mapped ms':>10} {'READY ms':>10} {'filled ms':>10} {'answer ms':>10} "
          f"{'CPU ms':>7} {'own RSS MB':>11} {'own PSS MB':>11} {'WebKit RSS MB':>14} {'WebKit PSS MB':>14}")
    for name, rows in series.items():
        answer = statistics.median(row["filled"] - row["ready"] for row in rows)
        print(f"{name:26} {len(rows):6d} {median(rows, 'mapped'):10.0f} {median(rows, 'ready'):10.0f} "
              f"{median(rows, 'filled'):10.0f} {answer:10.0f} {median(rows, 'cpu'):7.0f} "
              f"{median(rows, 'own_rss') / 1024:11.1f} "
              f"{median(rows, 'own_pss') / 1024:11.1f} {median(rows, 'child_rss') / 1024:14.1f} "
              f"{median(rows, 'child_pss') / 1024:14.1f}")


def print_starts(series):
    print("\nEach start (ms from the process start; CPU ms and memory in MB at the end of the idle spell)")
    for name, rows in series.items():
        for row in rows:
            print(f"  {name:26} mapped {row['mapped']:7.0f} ready {row['ready']:7.0f} filled {row['filled']:7.0f}"
                  f"  CPU {row['cpu']:5.0f}  own {row['own_rss'] / 1024:6.1f}  children: {row['children']}")


def print_largest(series):
    print("\nWhere the program's own RSS lies, at its last start (MB)")
    for name, rows in series.items():
        print(f"  {name:26} {rows[-1]['own_largest']}")


def print_targets(floor, launcher):
    checks = []
    for key, label in (("mapped", "window mapped"), ("ready", "READY"), ("filled", "page filled")):
        value = median(launcher, key) / median(floor, key)
        checks.append((f"{label} vs floor", f"{value:.2f} x", "<= 1.2 x", value <= 1.2))
    own = median(launcher, "own_rss") / 1024
    checks.append(("launcher's own RSS", f"{own:.1f} MB", "<= 100 MB", own <= 100))
    webkit, webkit_floor = median(launcher, "child_rss") / 1024, median(floor, "child_rss") / 1024
    checks.append(("WebKit processes' RSS vs floor's", f"{webkit:.1f} MB", f"<= {webkit_floor:.1f} MB",
                   webkit <= webkit_floor))
    print(f"\n{'target (with the session bus)':36} {'measured':>10} {'limit':>12}  result")
    for name, measured, limit, met in checks:
        print(f"{name:36} {measured:>10} {limit:>12}  {'met' if met else 'MISSED'}")
    missed = sum(1 for check in checks if not check[3])
    print(f"\n{len(checks) - missed} targets met, {missed} missed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--earlier-launcher")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--floor-page", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--forum-log", required=True)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--no-bus-starts", type=int, default=3)
    parser.add_argument("--idle", type=float, default=5.0)
    options = parser.parse_args()

    servers = []

    def start_display():
        server, display = start_announcing(
            ["Xvfb", "-displayfd", "@FD@", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], "Xvfb")
        return server, f":{display}"

    try:
        display_server, display = start_display()
        servers.append(display_server)
        bus_configuration = os.path.join(options.work, "bus.conf")
        with open(bus_configuration, "w") as out:
            out.write(BUS_CONFIGURATION)
        bus_server, bus = start_announcing(
            ["dbus-daemon", f"--config-file={bus_configuration}", "--nofork", "--print-address=@FD@"], "dbus-daemon")
        servers.append(bus_server)

        base = {name: value for name, value in os.environ.items()
                if name not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY")}
        base.update(RODAZUVAVI_STARTUP_TRACE="1", XDG_CACHE_HOME=os.path.join(options.work, "cache"),
                    XDG_DATA_HOME=os.path.join(options.work, "data"),
                    XDG_CONFIG_HOME=os.path.join(options.work, "config"))
        with_bus = dict(base, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus)
        # (name, kind, command): the kind says which marks end the start.
        programs = [("floor", "floor", [options.floor, options.floor_page]),
                    ("launcher", "launcher", [options.launcher])]
        if options.earlier_launcher:
            programs.append(("earlier launcher", "launcher", [options.earlier_launcher]))

        def run_series(starts, label, environment_of_start):
            series = {name + label: [] for name, _, _ in programs}
            for index in range(starts + 1):
                for name, kind, command in programs:
                    with environment_of_start() as environment:
                        row = one_start(name, kind, command, environment, options)
                    if index > 0:
                        series[name + label].append(row)
                    print(f"  {name + label:26} start {index}{' (warm-up)' if index == 0 else ''}: "
                          f"mapped {row['mapped']:.0f} ms, READY {row['ready']:.0f} ms, "
                          f"filled {row['filled']:.0f} ms, own RSS {row['own_rss'] / 1024:.1f} MB, "
                          f"WebKit RSS {row['child_rss'] / 1024:.1f} MB", file=sys.stderr, flush=True)
            return series

        @contextlib.contextmanager
        def shared_display_and_bus():
            yield with_bus

        @contextlib.contextmanager
        def fresh_display_without_bus():
            # GLib then starts a session bus of its own for the X display (dbus-launch --autolaunch), with
            # the accessibility bus; both end with the display.
            server, fresh = start_display()
            try:
                yield dict(base, DISPLAY=fresh)
            finally:
                server.terminate()
                server.wait()

        print(f"With a private session bus: {options.starts} starts each after a warm-up", file=sys.stderr)
        series = run_series(options.starts, "", shared_display_and_bus)
        no_bus = {}
        if options.no_bus_starts > 0:
            print("Without DBUS_SESSION_BUS_ADDRESS, each start on an X server of its own", file=sys.stderr)
            no_bus = run_series(options.no_bus_starts, " (no bus)", fresh_display_without_bus)

        print_series("Start-up medians with the private session bus", series)
        if no_bus:
            print_series("Start-up medians without DBUS_SESSION_BUS_ADDRESS (GLib autolaunches a bus at each start)",
                         no_bus)
        print_starts({**series, **no_bus})
        print_largest(series)
        print_targets(series["floor"], series["launcher"])
    except Failure as failure:
        print(f"bench/startup: {failure}", file=sys.stderr)
        return 1
    finally:
        for server in reversed(servers):
            server.terminate()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
