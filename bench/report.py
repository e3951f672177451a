#!/usr/bin/env python3
"""Prints the tables of latch_bench JSON runs.

    report.py RUN.json [RUN.json ...] [--before RUN.json ...]

Streaming regime: time per sample of each module class, of the naive loop and
of the memory bound over consecutive blocks of long pools. Host-like regime:
a patch of instances (1024 samples of work a round), each with block buffers
reused at every call and refilled from rotating noise blocks before each
round, the calls of a round timed as a whole, rounds of the module, the naive
loop, the memory loop and a routine that does nothing in turn (the median
round of each); the last is taken out of the others, and the module's figure
gives the instances one core runs in real time at 48 kHz.
Stretches: each deliverable's class called for consecutive stretches of a few
frames across a 4,096-frame block, against the plain branchy loop of its rule
from a shared library called the same way: module/plain per stretch length.
Then the goals, the instance sizes and the lifecycle and event costs.

Several runs of one build are pooled (the median of their medians). With
--before, the runs of a second build are set beside them, row by row, and the
runs of both, taken in pairs in the order given, give paired ratios."""
import json
import statistics
import sys
from collections import defaultdict

CLASSES = ["FixedThresholdLatch", "ComplementaryLatch", "VariableThresholdLatch"]
STREAM_SIGNALS = ["noise", "gates", "dither"]
STREAM_FRAMES = [64, 1024, 65536]
HOST_SIGNALS = ["noise", "held"]
HOST_FRAMES = [64, 256, 1024]
SAMPLE_RATE = 48000
STRETCH_CLASSES = ["OmbrelLatch", "KestrineN", "pSKestrineN", "Kestrine"]
STRETCH_SIGNALS = ["noise", "gates", "replayed"]
STRETCH_FRAMES = [1, 2, 3, 4, 5, 7, 8, 15, 16, 31, 32, 33, 64, 256, 1024]
# The counters of latch_bench, seconds per sample: a streaming benchmark's one,
# the four rounds of a host-like benchmark, the plain loop's of a stretch one.
PER_SAMPLE_FIGURES = ["per_sample", "module", "naive", "memory", "call", "plain"]
# Counters taken as they are: a stretch benchmark's module/plain.
PLAIN_FIGURES = ["ratio"]


def load_one(path):
    """name -> {figure: median} of one run, in ns (per sample for the per-sample figures, else per iteration);
    its context."""
    with open(path) as f:
        data = json.load(f)
    values = {}
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        value = {"cpu": b["cpu_time"] * scale}
        value.update({figure: b[figure] * 1e9 for figure in PER_SAMPLE_FIGURES if figure in b})
        value.update({figure: b[figure] for figure in PLAIN_FIGURES if figure in b})
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                values[name] = value
        else:
            runs[name].append(value)
    for name, repetitions in runs.items():
        if name not in values:
            repetitions.sort(key=lambda v: v["cpu"])
            values[name] = repetitions[len(repetitions) // 2]
    return values, data["context"]


def pool(runs):
    """The median of the runs' figures, name by name."""
    found = defaultdict(list)
    for run in runs:
        for name, value in run.items():
            found[name].append(value)
    return {name: {figure: statistics.median(v[figure] for v in values if figure in v)
                   for figure in set().union(*values)}
            for name, values in found.items()}


def print_table(header, rows):
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


def stream_row(results, cls, signal, frames):
    """module, naive, memory in ns per sample (naive None when not run), or None."""
    figures = [results.get(f"BM_Stream/{loop}/{cls}/{signal}/{frames}", {}).get("per_sample")
               for loop in ("module", "naive", "memory")]
    return None if None in (figures[0], figures[2]) else figures


def host_row(results, cls, signal, frames):
    """the empty calls, then module, naive, memory net of them, in ns per sample, or None."""
    found = results.get(f"BM_Host/{cls}/{signal}/{frames}")
    if not found:
        return None
    empty = found["call"]
    return [empty] + [found[loop] - empty for loop in ("module", "naive", "memory")]


def figure_text(value):
    return "-" if value is None else f"{value:.3f}"


REGIMES = {"stream": (STREAM_SIGNALS, STREAM_FRAMES, stream_row), "host-like": (HOST_SIGNALS, HOST_FRAMES, host_row)}


def each_row(results, regime):
    """(class, signal, frames, figures) of every row of a regime that was run."""
    signals, frame_list, row = REGIMES[regime]
    for cls in CLASSES:
        for signal in signals:
            for frames in frame_list:
                found = row(results, cls, signal, frames)
                if found:
                    yield cls, signal, frames, found


# Places of the figures in a row of either regime, from the end.
MODULE, NAIVE, MEMORY = -3, -2, -1


def run_ratio(runs, regime, cls, signal, frames, top, bottom):
    """The median over the runs of each run's ratio of two figures of a row, or None: figures of one run (and,
    host-like, of one benchmark, its rounds taken in turn) are slowed alike when the machine is slower."""
    row = REGIMES[regime][2]
    ratios = []
    for run in runs:
        found = row(run, cls, signal, frames)
        if found and found[top] is not None and found[bottom] is not None:
            ratios.append(found[top] / found[bottom])
    return statistics.median(ratios) if ratios else None


def ratio_text(ratio, digits):
    return "-" if ratio is None else f"{ratio:.{digits}f}x"


def instances_per_core(module_ns):
    return 1e9 / (SAMPLE_RATE * module_ns) if module_ns > 0 else float("inf")


def report(runs, context):
    results = pool(runs)
    rows, goals = [], []
    for cls, signal, frames, (module, naive, memory) in each_row(results, "stream"):
        bound = run_ratio(runs, "stream", cls, signal, frames, MODULE, MEMORY)
        speedup = run_ratio(runs, "stream", cls, signal, frames, NAIVE, MODULE)
        rows.append([cls, signal, str(frames), f"{module:.3f}", figure_text(naive), f"{memory:.3f}",
                     ratio_text(bound, 2), ratio_text(speedup, 1)])
        if frames == 1024:
            goals.append((f"stream {cls} {signal} 1024: within 2.5x of the memory bound", bound <= 2.5,
                          f"{bound:.2f}x"))
            if signal == "noise" and speedup is not None:
                goals.append((f"stream {cls} noise 1024: 8x faster than naive", speedup >= 8, f"{speedup:.1f}x"))
            if signal == "gates" and speedup is not None:
                goals.append((f"stream {cls} gates 1024: not slower than naive", speedup >= 1, f"{speedup:.1f}x"))
        if frames == 65536:
            goals.append((f"stream {cls} {signal} 65536: within 1.5x of the memory bound", bound <= 1.5,
                          f"{bound:.2f}x"))
    if rows:
        print("STREAMING: consecutive blocks of 131,072-sample pools, ns per sample (CPU time, median)\n")
        print_table(["class", "signal", "frames", "module", "naive", "memory", "module/memory", "naive/module"], rows)
    loops_run = bool(rows)

    rows = []
    for cls, signal, frames, (empty, module, naive, memory) in each_row(results, "host-like"):
        bound = run_ratio(runs, "host-like", cls, signal, frames, MODULE, MEMORY)
        speedup = run_ratio(runs, "host-like", cls, signal, frames, NAIVE, MODULE)
        rows.append([cls, signal, str(frames), f"{empty:.3f}", f"{module:.3f}", figure_text(naive), f"{memory:.3f}",
                     ratio_text(bound, 2), ratio_text(speedup, 1), f"{instances_per_core(module):,.0f}"])
        limit = {64: 2.5, 1024: 2.0}.get(frames)
        if limit:
            goals.append((f"host-like {cls} {signal} {frames}: within {limit}x of the memory bound", bound <= limit,
                          f"{bound:.2f}x"))
    if rows:
        print("\nHOST-LIKE: a patch of 1024/frames instances, block buffers reused, inputs refilled from rotating noise"
              " blocks before each round of calls, ns per sample net of empty calls (median round)\n")
        print_table(["class", "signal", "frames", "empty calls", "module", "naive", "memory", "module/memory",
                     "naive/module", "instances/core @48k"], rows)
    loops_run = loops_run or bool(rows)

    for signal in STRETCH_SIGNALS:
        stretch = stretch_table(runs, signal)
        if not stretch:
            continue
        print(f"\nSTRETCHES, {signal}: module/plain, consecutive stretches of N frames across a 4,096-frame block,"
              " 8 instances with their own blocks in turn, the plain branchy loop from a shared library called alike"
              " (the median of the runs' medians of paired rounds)\n")
        print_table(["frames"] + STRETCH_CLASSES,
                    [[str(frames)] + [ratio_text(r, 2) for r in ratios] for frames, ratios in stretch])
        for frames, ratios in stretch:
            for cls, ratio in zip(STRETCH_CLASSES, ratios):
                # replayed noise shows what a core learns, not a goal
                if ratio is None or signal == "replayed":
                    continue
                limit = 0.6 if frames >= 8 else 1.0
                goals.append((f"stretch {cls} {signal} {frames}: module/plain at most {limit}", ratio <= limit,
                              f"{ratio:.2f}x"))

    learned = learned_table(results)
    if learned:
        print("\nPLAIN LOOP, replayed noise over fresh noise: the plain loop's time per sample when the same 8 blocks"
              " come back every 8 rounds over its time on noise never seen before (below 1: the core's branch"
              " predictor learned the replayed noise)\n")
        print_table(["frames"] + STRETCH_CLASSES, [[str(frames)] + [ratio_text(r, 2) for r in ratios]
                                                   for frames, ratios in learned])

    if loops_run:
        print("\nmodule/memory: module time over the time to only read and write the same buffers (1.0 is the floor);")
        print("  this and naive/module are the median of each run's ratio, the times the median of the runs' times")
        print("naive/module: the straightforward branchy loop's time over the module's (above 1: the module is faster)")
        print("empty calls: calling a routine that does nothing and timing the round, taken out of the three figures")
        print("instances/core @48k: instances one core runs in real time at 48 kHz on the module's time alone")
        print("held: the Threshold input holds 0.333 (a knob); noise: every input moves every sample")
    print()
    for text, met, value in goals:
        print(f"{'met    ' if met else 'NOT met'}  {text}: {value}")

    if not any(f"BM_MakeOpenClose/{cls}" in results for cls in CLASSES):
        return
    print("\nper instance")
    for cls in CLASSES:
        make = results.get(f"BM_MakeOpenClose/{cls}", {}).get("cpu")
        event = results.get(f"BM_PinStateEvent/{cls}", {}).get("cpu")
        size = context.get(f"bytes/{cls}", "?")
        print(f"  {cls}: {size} bytes (sizeof)"
              + (f", makeModule + Open + Close {make:.0f} ns" if make else "")
              + (f", one pin-state event {event:.0f} ns" if event else ""))
    if "bytes/Pin" in context:
        print(f"  plus the pin table built at Open: {context['bytes/Pin']} bytes per pin")
    print(f"\nhost: {context.get('host_name', '?')}, {context.get('num_cpus', '?')} CPUs, "
          f"{context.get('mhz_per_cpu', '?')} MHz, time-stamp counter {context.get('tsc_ticks_per_ns', '?')} ticks/ns")


def stretch_ratio(runs, cls, signal, frames):
    """The median over the runs of a stretch benchmark's module/plain, or None."""
    name = f"BM_Stretch/{cls}/{signal}/{frames}"
    ratios = [run[name]["ratio"] for run in runs if name in run]
    return statistics.median(ratios) if ratios else None


def stretch_table(runs, signal):
    """(frames, [module/plain of each class]) for every stretch length run on a signal."""
    rows = []
    for frames in STRETCH_FRAMES:
        ratios = [stretch_ratio(runs, cls, signal, frames) for cls in STRETCH_CLASSES]
        if any(r is not None for r in ratios):
            rows.append((frames, ratios))
    return rows


def learned_table(results):
    """(frames, [the plain loop's time on replayed noise over fresh noise, per class]) where both were run."""
    rows = []
    for frames in STRETCH_FRAMES:
        ratios = []
        for cls in STRETCH_CLASSES:
            replayed = results.get(f"BM_Stretch/{cls}/replayed/{frames}", {}).get("plain")
            fresh = results.get(f"BM_Stretch/{cls}/noise/{frames}", {}).get("plain")
            ratios.append(replayed / fresh if replayed and fresh else None)
        if any(r is not None for r in ratios):
            rows.append((frames, ratios))
    return rows


def compare_stretches(after_runs, before_runs):
    """module/plain of both builds per class and length, and after/before paired run by run."""
    rows = []
    for signal in STRETCH_SIGNALS:
        for frames in STRETCH_FRAMES:
            for cls in STRETCH_CLASSES:
                name = f"BM_Stretch/{cls}/{signal}/{frames}"
                pairs = [a[name]["ratio"] / b[name]["ratio"] for a, b in zip(after_runs, before_runs)
                         if name in a and name in b]
                if pairs:
                    rows.append([cls, signal, str(frames), ratio_text(stretch_ratio(before_runs, cls, signal, frames), 2),
                                 ratio_text(stretch_ratio(after_runs, cls, signal, frames), 2),
                                 f"{statistics.median(pairs):.2f}"])
    if rows:
        print(f"\nSTRETCHES BEFORE / AFTER (module/plain of each build; after/before: the median of"
              f" {min(len(after_runs), len(before_runs))} paired runs)\n")
        print_table(["class", "signal", "frames", "module/plain before", "module/plain after", "after/before"], rows)


def compare(after_runs, before_runs):
    """Pooled figures of both builds, and after/before: the module's time over the memory loop's in the same run
    (both builds run the same memory loop), after over before, paired run by run in the order given (the runs
    alternated), the median of the pairs. A run the machine slows slows both of its figures, so the pairs hold."""
    after, before = pool(after_runs), pool(before_runs)
    pairs = list(zip(after_runs, before_runs))
    print(f"\nBEFORE / AFTER (module ns per sample of each build; module/memory, the median of each run's; after/before:"
          f" module/memory after over before, the median of {len(pairs)} paired runs)\n")
    header = ["regime", "class", "signal", "frames", "module before", "module after", "module/memory before",
              "module/memory after", "after/before"]
    rows = []
    for regime, (_, _, row) in REGIMES.items():
        for cls, signal, frames, a in each_row(after, regime):
            b = row(before, cls, signal, frames)
            if not b:
                continue
            ratios = []
            for run_a, run_b in pairs:
                pa, pb = row(run_a, cls, signal, frames), row(run_b, cls, signal, frames)
                if pa and pb:
                    ratios.append((pa[MODULE] / pa[MEMORY]) / (pb[MODULE] / pb[MEMORY]))
            rows.append([regime, cls, signal, str(frames), f"{b[MODULE]:.3f}", f"{a[MODULE]:.3f}",
                         ratio_text(run_ratio(before_runs, regime, cls, signal, frames, MODULE, MEMORY), 2),
                         ratio_text(run_ratio(after_runs, regime, cls, signal, frames, MODULE, MEMORY), 2),
                         f"{statistics.median(ratios):.2f}" if ratios else "-"])
    if rows:
        print_table(header, rows)
    compare_stretches(after_runs, before_runs)


def main(args):
    if "--before" in args:
        split = args.index("--before")
        after_paths, before_paths = args[:split], args[split + 1:]
    else:
        after_paths, before_paths = args, []
    if not after_paths:
        sys.exit(__doc__)
    after_runs = [load_one(path)[0] for path in after_paths]
    report(after_runs, load_one(after_paths[0])[1])
    if before_paths:
        compare(after_runs, [load_one(path)[0] for path in before_paths])


if __name__ == "__main__":
    main(sys.argv[1:])
