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
# The counters of latch_bench, seconds per sample: a streaming benchmark's one,
# and the four rounds of a host-like benchmark.
PER_SAMPLE_FIGURES = ["per_sample", "module", "naive", "memory", "call"]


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
    print("STREAMING: consecutive blocks of 131,072-sample pools, ns per sample (CPU time, median)\n")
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
        print_table(["class", "signal", "frames", "module", "naive", "memory", "module/memory", "naive/module"], rows)

    print("\nHOST-LIKE: a patch of 1024/frames instances, block buffers reused, inputs refilled from rotating noise"
          " blocks before each round of calls, ns per sample net of empty calls (median round)\n")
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
        print_table(["class", "signal", "frames", "empty calls", "module", "naive", "memory", "module/memory",
                     "naive/module", "instances/core @48k"], rows)

    print("\nmodule/memory: module time over the time to only read and write the same buffers (1.0 is the floor);")
    print("  this and naive/module are the median of each run's ratio, the times the median of the runs' times")
    print("naive/module: the straightforward branchy loop's time over the module's (above 1: the module is faster)")
    print("empty calls: calling a routine that does nothing and timing the round, taken out of the three figures")
    print("instances/core @48k: instances one core runs in real time at 48 kHz on the module's time alone")
    print("held: the Threshold input holds 0.333 (a knob); noise: every input moves every sample\n")
    for text, met, value in goals:
        print(f"{'met    ' if met else 'NOT met'}  {text}: {value}")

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
    print_table(header, rows)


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
