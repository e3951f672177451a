#!/usr/bin/env python3
"""Prints the tables of latch_bench JSON runs.

    report.py RUN.json [RUN.json ...] [--before RUN.json ...]

Streaming regime: time per sample of each module class, of the naive loop and
of the memory bound over consecutive blocks of long pools. Host-like regime:
a patch of instances (1024 samples of work a round), each with block buffers
reused at every call and refilled from rotating noise blocks before each
round, the calls of a round timed as a whole (the median round); what calling
a routine that does nothing costs is taken out of the other figures, and the
module's figure gives the instances one core runs in real time at 48 kHz.
Then the goals, the instance sizes and the lifecycle and event costs.

Several runs of one build are pooled (the median of their medians). With
--before, the runs of a second build are set beside them, row by row."""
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


def load(paths):
    """name -> (median ns per sample or None, median ns per iteration), pooled over the runs; the context of the first."""
    values = defaultdict(list)
    context = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data["context"]
        runs = defaultdict(list)
        for b in data["benchmarks"]:
            name = b.get("run_name", b["name"])
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            value = (b["per_sample"] * 1e9 if "per_sample" in b else None, b["cpu_time"] * scale)
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    values[name].append(value)
            else:
                runs[name].append(value)
        for name, repetitions in runs.items():
            repetitions.sort(key=lambda v: v[1])
            values[name].append(repetitions[len(repetitions) // 2])
    pooled = {}
    for name, found in values.items():
        per_sample = [v[0] for v in found if v[0] is not None]
        pooled[name] = (statistics.median(per_sample) if per_sample else None, statistics.median(v[1] for v in found))
    return pooled, context


def print_table(header, rows):
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


def per_sample(results, regime, loop, cls, signal, frames):
    found = results.get(f"BM_{regime}/{loop}/{cls}/{signal}/{frames}")
    return found[0] if found else None


def stream_row(results, cls, signal, frames):
    """module, naive, memory in ns per sample (naive None when not run), or None."""
    module, naive, memory = (per_sample(results, "Stream", loop, cls, signal, frames)
                             for loop in ("module", "naive", "memory"))
    return None if None in (module, memory) else [module, naive, memory]


def host_row(results, cls, signal, frames):
    """the empty calls, then module, naive, memory net of them, in ns per sample (naive None when not run), or None."""
    found = results.get(f"BM_Host/call/{frames}")
    module, naive, memory = (per_sample(results, "Host", loop, cls, signal, frames)
                             for loop in ("module", "naive", "memory"))
    if None in (module, memory) or not found:
        return None
    empty = found[0]
    return [empty, module - empty, naive - empty if naive is not None else None, memory - empty]


def ratio_text(numerator, denominator, digits):
    return "-" if numerator is None or denominator is None else f"{numerator / denominator:.{digits}f}x"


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


def instances_per_core(module_ns):
    return 1e9 / (SAMPLE_RATE * module_ns) if module_ns > 0 else float("inf")


def report(results, context):
    print("STREAMING: consecutive blocks of 131,072-sample pools, ns per sample (CPU time, median)\n")
    rows, goals = [], []
    for cls, signal, frames, (module, naive, memory) in each_row(results, "stream"):
        bound = module / memory
        speedup = naive / module if naive is not None else None
        rows.append([cls, signal, str(frames), f"{module:.3f}", figure_text(naive), f"{memory:.3f}",
                     f"{bound:.2f}x", ratio_text(naive, module, 1)])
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
        bound = module / memory
        rows.append([cls, signal, str(frames), f"{empty:.3f}", f"{module:.3f}", figure_text(naive), f"{memory:.3f}",
                     f"{bound:.2f}x", ratio_text(naive, module, 1), f"{instances_per_core(module):,.0f}"])
        limit = {64: 2.5, 1024: 2.0}.get(frames)
        if limit:
            goals.append((f"host-like {cls} {signal} {frames}: within {limit}x of the memory bound", bound <= limit,
                          f"{bound:.2f}x"))
    if rows:
        print_table(["class", "signal", "frames", "empty calls", "module", "naive", "memory", "module/memory",
                     "naive/module", "instances/core @48k"], rows)

    print("\nmodule/memory: module time over the time to only read and write the same buffers (1.0 is the floor)")
    print("naive/module: the straightforward branchy loop's time over the module's (above 1: the module is faster)")
    print("empty calls: calling a routine that does nothing and timing the round, taken out of module, naive and memory")
    print("instances/core @48k: instances one core runs in real time at 48 kHz on the module's time alone")
    print("held: the Threshold input holds 0.333 (a knob); noise: every input moves every sample\n")
    for text, met, value in goals:
        print(f"{'met    ' if met else 'NOT met'}  {text}: {value}")

    print("\nper instance")
    for cls in CLASSES:
        make = results.get(f"BM_MakeOpenClose/{cls}")
        event = results.get(f"BM_PinStateEvent/{cls}")
        size = context.get(f"bytes/{cls}", "?")
        print(f"  {cls}: {size} bytes (sizeof)"
              + (f", makeModule + Open + Close {make[1]:.0f} ns" if make else "")
              + (f", one pin-state event {event[1]:.0f} ns" if event else ""))
    if "bytes/Pin" in context:
        print(f"  plus the pin table built at Open: {context['bytes/Pin']} bytes per pin")
    print(f"\nhost: {context.get('host_name', '?')}, {context.get('num_cpus', '?')} CPUs, "
          f"{context.get('mhz_per_cpu', '?')} MHz, time-stamp counter {context.get('tsc_ticks_per_ns', '?')} ticks/ns")


def compare(after, before):
    print("\nBEFORE / AFTER (module ns per sample and module/memory of each build)\n")
    header = ["regime", "class", "signal", "frames", "module before", "module after", "after/before",
              "module/memory before", "module/memory after"]
    rows = []
    for regime, (_, _, row) in REGIMES.items():
        for cls, signal, frames, a in each_row(after, regime):
            b = row(before, cls, signal, frames)
            if not b:
                continue
            module_a, module_b = a[-3], b[-3]
            rows.append([regime, cls, signal, str(frames), f"{module_b:.3f}", f"{module_a:.3f}",
                         f"{module_a / module_b:.2f}", f"{module_b / b[-1]:.2f}x", f"{module_a / a[-1]:.2f}x"])
    print_table(header, rows)


def main(args):
    if "--before" in args:
        split = args.index("--before")
        after_paths, before_paths = args[:split], args[split + 1:]
    else:
        after_paths, before_paths = args, []
    if not after_paths:
        sys.exit(__doc__)
    after, context = load(after_paths)
    report(after, context)
    if before_paths:
        compare(after, load(before_paths)[0])


if __name__ == "__main__":
    main(sys.argv[1:])
