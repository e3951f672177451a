#!/usr/bin/env python3
"""The patch host against the bare host loop (bench/bare_loop.cpp), on the
same KestrineN flip-flops on noise, side by side in one run.

usage: engines.py PLUGHOST BARE_LOOP LIBRARY [--rounds N] [--work N] [--sizes A,B,C]
                  [--callgrind INSTANCES] [--before PLUGHOST]

First a probe: 16 instances, 1,000 frames, every OUT recorded, rendered by
`plughost patch --no-sleep --csv` and by the bare loop; both the noise job
and the one-frame loops must agree bit for bit, or the script stops.

Then, per size (instances), the CPU time (user and system, the isolated
child included) of: the bare loop copying precomputed blocks, the bare loop
computing the noise, `plughost patch --no-sleep` (blocks of 64, the first
instance's OUT written as CSV); and for one-frame loops the bare loop's and
plughost's. Each is run at a length of WORK / instances frames (48,000,000
instance-frames by default: a second at 48 kHz for 1,000 instances) and at
one block; the difference, which leaves out loading, making and opening, is
divided by the instance-frames: CPU ns per instance and frame. Rounds run
every job in turn; each figure is the median of its rounds, each ratio the
median of the rounds' ratios. With --before, a second plughost (an older
build) runs beside the first in every round.

Last, sleeping: 2,000 KestrineN instances, 90% on constant inputs and 10% on
pulse sources of their own (bench/make_patch.py ... pulse), 480,000 frames,
blocks of 64: the CPU time of `plughost patch` with sleeping and with
--no-sleep (less that of a one-block run each), their CSV compared byte for
byte, and the ratio.

Then threads: the noise job at the largest size rendered by `plughost patch
--threads 1` and `--threads 2` in turn each round, the wall time of each
less that of a one-block run (loading, making and opening, which one
thread does), their CSV compared byte for byte, and the ratio of the two,
the median of the rounds' ratios. Every other plughost figure is of one
thread (`--threads 1`), as the jobs compare engines on one core.

With --callgrind N, callgrind counts the instructions per instance-frame of
the same jobs at N instances (at two lengths, the difference), which a busy
machine does not change.
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BLOCK = 64
PROBE_INSTANCES, PROBE_FRAMES = 16, 1000


def patch_text(kind, library, instances, record_all=False):
    script = {"noise": "make_noise_patch.py", "loop": "make_loop_patch.py"}[kind]
    here = os.path.dirname(os.path.abspath(__file__))
    patch = json.loads(subprocess.check_output([sys.executable, os.path.join(here, script), library, str(instances)]))
    if record_all:
        patch["record"] = [f"k{i}.OUT" for i in range(instances)]
    return json.dumps(patch)


SLEEP_INSTANCES, SLEEP_FRAMES = 2000, 480000


def sleep_patch(library, scratch):
    path = os.path.join(scratch, "sleep.json")
    here = os.path.dirname(os.path.abspath(__file__))
    with open(path, "w") as f:
        subprocess.run([sys.executable, os.path.join(here, "make_patch.py"), library, str(SLEEP_INSTANCES), "90", "2",
                        "pulse"], check=True, stdout=f)
    return path


def sleeping(args, scratch):
    """Seconds of sleeping and of --no-sleep past the first block, per round, for each plughost given."""
    patch = sleep_patch(args.library, scratch)
    hosts = [("plughost", args.plughost)] + ([("plughost before", args.before)] if args.before else [])
    figures = {}
    for _ in range(args.rounds):
        for label, plughost in hosts:
            for mode in ("sleep", "no-sleep"):
                flags = ["--no-sleep"] if mode == "no-sleep" else []
                csv = os.path.join(scratch, f"sleep-{mode}.csv")
                run = [plughost, "patch", patch, "--block", str(BLOCK)] + flags
                whole = cpu_seconds(run + ["--frames", str(SLEEP_FRAMES), "--csv", csv])
                setup = cpu_seconds(run + ["--frames", str(BLOCK)])
                figures.setdefault((label, mode), []).append(whole - setup)
            with open(os.path.join(scratch, "sleep-sleep.csv"), "rb") as a, \
                    open(os.path.join(scratch, "sleep-no-sleep.csv"), "rb") as b:
                if a.read() != b.read():
                    sys.exit(f"engines.py: {label}: sleeping changed the output")
    print(f"\nsleeping: {SLEEP_INSTANCES:,} KestrineN, 90% on constant inputs, 10% on pulse sources, {SLEEP_FRAMES:,}"
          f" frames, blocks of 64: CPU seconds past the first block (medians of {args.rounds} rounds), the CSV the same\n")
    print("| build | sleeping | --no-sleep | --no-sleep/sleeping |")
    print("|---|---|---|---|")
    for label, _ in hosts:
        asleep, awake = figures[(label, "sleep")], figures[(label, "no-sleep")]
        ratio = statistics.median(b / a for a, b in zip(asleep, awake))
        print(f"| {label} | {statistics.median(asleep):.2f} | {statistics.median(awake):.2f} | {ratio:.1f} |")


class Jobs:
    def __init__(self, args, scratch):
        self.args, self.scratch = args, scratch

    def patch_file(self, kind, instances, record_all=False):
        path = os.path.join(self.scratch, f"{kind}-{instances}{'-all' if record_all else ''}.json")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(patch_text(kind, self.args.library, instances, record_all))
        return path

    def command(self, engine, kind, instances, frames, plughost=None, threads=1, csv="out.csv"):
        """The command line of one job; engine bare (kind noise, copy or loop) or host, on `threads` threads
        (None: a plughost older than `patch --threads`, which renders on one)."""
        if engine == "bare":
            return [self.args.bare_loop, self.args.library, str(instances), str(frames), str(BLOCK), kind]
        patch = self.patch_file("noise" if kind == "noise" else "loop", instances)
        return [plughost or self.args.plughost, "patch", patch, "--frames", str(frames), "--block", str(BLOCK),
                "--no-sleep", "--csv", os.path.join(self.scratch, csv)] + \
            (["--threads", str(threads)] if threads else [])


def threads(args, jobs, instances):
    """Wall seconds past the first block on one and on two threads, each round in turn, and their ratio."""
    frames = max(BLOCK * 2, args.work // instances // BLOCK * BLOCK)
    figures = {1: [], 2: []}
    for _ in range(args.rounds):
        for count in (1, 2):
            csv = f"threads-{count}.csv"
            whole = usage(jobs.command("host", "noise", instances, frames, threads=count, csv=csv)).wall
            setup = usage(jobs.command("host", "noise", instances, BLOCK, threads=count, csv="setup.csv")).wall
            figures[count].append(whole - setup)
        with open(os.path.join(jobs.scratch, "threads-1.csv"), "rb") as a, \
                open(os.path.join(jobs.scratch, "threads-2.csv"), "rb") as b:
            if a.read() != b.read():
                sys.exit("engines.py: two threads changed the output")
    ratio = statistics.median(a / b for a, b in zip(figures[1], figures[2]))
    print(f"\nthreads: {instances:,} KestrineN on noise, {frames:,} frames, blocks of 64: wall seconds past the first"
          f" block (medians of {args.rounds} rounds), the CSV the same\n")
    print("| instances | 1 thread | 2 threads | 1 thread/2 threads |")
    print("|---|---|---|---|")
    print(f"| {instances:,} | {statistics.median(figures[1]):.2f} | {statistics.median(figures[2]):.2f} | {ratio:.2f} |")


class Usage:
    """What a command took: CPU seconds (user and system, its descendants included), wall seconds, the peak
    resident size in kB of its largest process, and its wait status (0: it exited with 0)."""

    def __init__(self, cpu, wall, peak_kb, status):
        self.cpu, self.wall, self.peak_kb, self.status = cpu, wall, peak_kb, status


def usage(command, quiet=False, check=True):
    """Runs a command and returns its Usage; quiet drops its standard error too. A command that fails stops the
    script, unless check is False."""
    # The peak resident size is /usr/bin/time's %M, that of the command and the descendants it waited for: the
    # process this script starts begins as a copy of the script, whose size its own peak would count.
    with open(os.devnull, "w") as null, tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-o", peak.name, "-f", "%M"] + command, stdout=null,
                                   stderr=null if quiet else None)
        _, status, used = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        lines = peak.read().split()
    if status != 0 and check:
        sys.exit(f"engines.py: {' '.join(command)} failed ({status})")
    return Usage(used.ru_utime + used.ru_stime, wall, int(lines[-1]) if lines and lines[-1].isdigit() else 0, status)


def cpu_seconds(command, quiet=False):
    """User and system time of a command and its descendants; quiet drops its standard error too."""
    return usage(command, quiet).cpu


def probe(jobs, kind):
    """Stops unless plughost and the bare loop give every OUT the same bits."""
    patch = jobs.patch_file(kind, PROBE_INSTANCES, record_all=True)
    csv = os.path.join(jobs.scratch, "probe.csv")
    subprocess.run([jobs.args.plughost, "patch", patch, "--frames", str(PROBE_FRAMES), "--block", str(BLOCK),
                    "--no-sleep", "--csv", csv], check=True, stdout=subprocess.DEVNULL)
    dump = os.path.join(jobs.scratch, "probe.f32")
    subprocess.run([jobs.args.bare_loop, jobs.args.library, str(PROBE_INSTANCES), str(PROBE_FRAMES), str(BLOCK), kind,
                    dump], check=True)
    with open(csv) as f:
        rows = [line.strip().split(",") for line in f if line.strip()]
    header, rows = rows[0], rows[1:]
    columns = [header.index(f"k{i}.OUT") for i in range(PROBE_INSTANCES)]
    host = [struct.pack("<f", float(row[c])) for row in rows for c in columns]
    with open(dump, "rb") as f:
        data = f.read()
    bare = [data[i:i + 4] for i in range(0, len(data), 4)]
    if len(host) != PROBE_INSTANCES * PROBE_FRAMES or host != bare:
        differ = next((i for i, (a, b) in enumerate(zip(host, bare)) if a != b), min(len(host), len(bare)))
        sys.exit(f"engines.py: probe {kind}: plughost and the bare loop differ at frame {differ // PROBE_INSTANCES},"
                 f" instance {differ % PROBE_INSTANCES}")
    print(f"probe {kind}: {PROBE_INSTANCES} instances x {PROBE_FRAMES} frames, every OUT bit for bit the same")


def callgrind_instructions(command, scratch):
    out = os.path.join(scratch, "callgrind.%p")
    for name in os.listdir(scratch):
        if name.startswith("callgrind."):
            os.remove(os.path.join(scratch, name))
    subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes", f"--callgrind-out-file={out}"]
                   + command + (["--timeout", "600"] if "patch" in command else []),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    for name in os.listdir(scratch):
        if name.startswith("callgrind."):
            with open(os.path.join(scratch, name)) as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("summary:"))
    return total


def shared_arguments(description):
    """The command line this script and peers.py share: the builds compared and the work."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("plughost")
    parser.add_argument("bare_loop")
    parser.add_argument("library")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", type=int, default=48_000_000)
    parser.add_argument("--sizes", default="100,1000,10000")
    return parser


def main():
    parser = shared_arguments(__doc__)
    parser.add_argument("--callgrind", type=int, default=0)
    parser.add_argument("--before")
    args = parser.parse_args()
    for name in ("plughost", "bare_loop", "library", "before"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as scratch:
        jobs = Jobs(args, scratch)
        probe(jobs, "noise")
        probe(jobs, "loop")
        # (label, engine, kind, plughost): the columns of the table, in the order they run
        columns = [("bare copy", "bare", "copy", None), ("bare noise", "bare", "noise", None),
                   ("plughost", "host", "noise", None)]
        loop_columns = [("bare loop", "bare", "loop", None), ("plughost loop", "host", "loop", None)]
        if args.before:
            columns.append(("plughost before", "host", "noise", args.before))
            loop_columns.append(("plughost loop before", "host", "loop", args.before))
        figures = {}  # (label, instances) -> [ns per instance-frame, one per round]
        for _ in range(args.rounds):
            for instances in sizes:
                frames = max(BLOCK * 2, args.work // instances // BLOCK * BLOCK)
                for label, engine, kind, plughost in columns + loop_columns:
                    # One thread, as the other engines run (a plughost before --threads takes no option).
                    on = None if plughost else 1
                    whole = cpu_seconds(jobs.command(engine, kind, instances, frames, plughost, on))
                    setup = cpu_seconds(jobs.command(engine, kind, instances, BLOCK, plughost, on))
                    figures.setdefault((label, instances), []).append(
                        (whole - setup) / (instances * (frames - BLOCK)) * 1e9)

        def median(label, instances):
            return statistics.median(figures[(label, instances)])

        def ratio(top, bottom, instances):
            return statistics.median(a / b for a, b in zip(figures[(top, instances)], figures[(bottom, instances)]))

        # The noise job is judged against both bare loops: the one that makes
        # the same noise, and the one that copies precomputed inputs.
        for title, cols, references in (("noise on upSET and upRESET", columns, ("bare noise", "bare copy")),
                                        ("one-frame feedback loops", loop_columns, ("bare loop",))):
            print(f"\n{title}: CPU ns per instance and frame, blocks of 64 (medians of {args.rounds} rounds)\n")
            hosts = [c[0] for c in cols if c[1] == "host"]
            pairs = [(h, reference) for reference in references for h in hosts]
            header = ["instances"] + [c[0] for c in cols] + [f"{h}/{reference}" for h, reference in pairs]
            print("| " + " | ".join(header) + " |")
            print("|" + "---|" * len(header))
            for instances in sizes:
                cells = [f"{instances:,}"] + [f"{median(c[0], instances):.1f}" for c in cols]
                cells += [f"{ratio(h, reference, instances):.2f}" for h, reference in pairs]
                print("| " + " | ".join(cells) + " |")

        if len(sizes) > 1:
            # Per instance-frame, the largest size against the one before (memory leaving the cache shows here).
            growth = statistics.median(a / b for a, b in zip(figures[("plughost", sizes[-1])], figures[("plughost", sizes[-2])]))
            print(f"\nplughost per instance-frame, {sizes[-1]:,} instances against {sizes[-2]:,}: {growth:.2f}"
                  f" (median of the rounds' ratios)")

        sleeping(args, scratch)
        threads(args, jobs, sizes[-1])

        if args.callgrind:
            n = args.callgrind
            short, long = BLOCK * 5, BLOCK * 25
            print(f"\ncallgrind, {n} instances, {short} and {long} frames: instructions per instance and frame\n")
            print("| job | bare loop | plughost | plughost/bare |")
            print("|---|---|---|---|")
            for title, kind in (("noise", "noise"), ("one-frame loops", "loop")):
                per = []
                for engine in ("bare", "host"):
                    counts = [callgrind_instructions(jobs.command(engine, kind, n, frames), scratch)
                              for frames in (short, long)]
                    per.append((counts[1] - counts[0]) / (n * (long - short)))
                print(f"| {title} | {per[0]:.0f} | {per[1]:.0f} | {per[1] / per[0]:.2f} |")


if __name__ == "__main__":
    main()
