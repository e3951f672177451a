#!/usr/bin/env python3
"""The patch host against its peers (Csound, Pure Data, scsynth) on the same
flip-flops on noise: each peer's own patch of N set/reset flip-flops, white
noise of its own on upSET and upRESET, OUT 0.5 on a rising crossing of 0.333
on upSET, 0.0 on one on upRESET, reset winning on the same sample; a rising
crossing is a sample at or above 0.333 whose predecessor was below it (the
predecessor of the first sample counts as below).

usage: peers.py PLUGHOST BARE_LOOP LIBRARY [--rounds N] [--work N] [--sizes A,B,C] [--peers csound,pd,scsynth]

First a probe per peer: one flip-flop, 4,800 frames, its two noise inputs
written beside its output as three channels of a float WAV; the output must
follow the flip-flop rule computed here from those inputs sample by sample,
or the script stops. Then, as bench/engines.py does for the bare loop and
plughost: per size, every job at WORK / instances frames and at one block,
the CPU time (user and system of the whole process) of the difference
divided by the instance-frames; medians of the rounds. Every job writes the
first flip-flop's output to a file.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile

import engines

RATE = 48000
THRESHOLD = 0.333
PROBE_FRAMES = 4800
SET, RESET = 0.5, 0.0


def flip_flop(set_input, reset_input, threshold):
    """The rule's output for the given inputs."""
    level, set_before, reset_before, out = 0.0, False, False, []
    for s, r in zip(set_input, reset_input):
        set_now, reset_now = s >= threshold, r >= threshold
        if reset_now and not reset_before:
            level = RESET
        elif set_now and not set_before:
            level = SET
        set_before, reset_before = set_now, reset_now
        out.append(level)
    return out


def read_float_wav(path):
    """The channels of a 32-bit float WAV file, as lists of floats."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"peers.py: {path} is not a WAV file")
    channels, samples, at = None, None, 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            code, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
            if code == 0xFFFE:
                code = struct.unpack("<H", body[24:26])[0]
            if (code, bits) != (3, 32):
                sys.exit(f"peers.py: {path} is not 32-bit float (format {code}, {bits} bits)")
        elif kind == b"data":
            samples = struct.unpack(f"<{size // 4}f", body[:size // 4 * 4])
        at += 8 + size + (size & 1)
    if channels is None or samples is None:
        sys.exit(f"peers.py: {path} has no fmt or data chunk")
    return [samples[c::channels] for c in range(channels)]


def check_probe(name, wav, threshold):
    """Stops unless the third channel follows the rule from the first two."""
    set_input, reset_input, out = read_float_wav(wav)[:3]
    if len(out) < PROBE_FRAMES:
        sys.exit(f"peers.py: probe {name}: {len(out)} frames, {PROBE_FRAMES} asked")
    expected = flip_flop(set_input, reset_input, threshold)
    wrong = next((i for i, (a, b) in enumerate(zip(out, expected)) if a != b), None)
    if wrong is not None:
        sys.exit(f"peers.py: probe {name}: frame {wrong}: output {out[wrong]}, the rule gives {expected[wrong]}")
    edges = sum(1 for a, b in zip(expected, expected[1:]) if a != b)
    if edges < 10:
        sys.exit(f"peers.py: probe {name}: the output changes {edges} times, too few to check the rule")
    print(f"probe {name}: 1 flip-flop x {len(out)} frames, every output sample follows the rule ({edges} changes)")


class Csound:
    """An orchestra of one instrument, one score event per flip-flop."""
    name = "csound"
    # Csound computes in double precision.
    threshold = THRESHOLD

    @staticmethod
    def orchestra(probe):
        # floor((x - t) / 2) + 1 is 1 at or above t and 0 below for noise in [-1, 1] (Csound has no a-rate
        # comparison); the rising crossings as 0/1 pulses; samphold takes the new level on either pulse.
        out = "outch 1, aset, 2, areset, 3, aout" if probe else "out aout"
        return f"""sr = {RATE}
ksmps = {engines.BLOCK}
nchnls = {3 if probe else 1}
0dbfs = 1
instr 1
aset noise 1, 0
areset noise 1, 0
aseton = floor((aset - {THRESHOLD}) / 2) + 1
areseton = floor((areset - {THRESHOLD}) / 2) + 1
asetrise = aseton * (1 - delay1(aseton))
aresetrise = areseton * (1 - delay1(areseton))
aout samphold {SET} * (1 - aresetrise), asetrise + aresetrise
if p4 == 0 then
{out}
endif
endin
"""

    def command(self, scratch, instances, frames, wav, probe=False):
        path = os.path.join(scratch, f"csound-{instances}-{frames}{'-probe' if probe else ''}.csd")
        events = "".join(f"i1 0 {frames / RATE!r} {i}\n" for i in range(instances))
        with open(path, "w") as f:
            f.write(f"<CsoundSynthesizer>\n<CsInstruments>\n{self.orchestra(probe)}</CsInstruments>\n"
                    f"<CsScore>\n{events}e\n</CsScore>\n</CsoundSynthesizer>\n")
        return ["csound", "-d", "-m0", "--nodisplays", "-f", "-W", "-o", wav, path]


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class PureData:
    """A generated patch: per flip-flop two noise~, the crossings as pulses
    (expr~ then rzero~), and rpole~ as the latch, y = x + c y[-1] with
    c = 0 on either pulse and 1 otherwise, x = 0.5 on a set pulse alone."""
    name = "pd"
    threshold = float32(THRESHOLD)

    @staticmethod
    def patch(instances, frames, wav, probe):
        objects, connections = [], []

        def obj(text):
            objects.append(f"#X {text};")
            return len(objects) - 1

        def connect(a, outlet, b, inlet):
            connections.append(f"#X connect {a} {outlet} {b} {inlet};")

        # writesf~ writes from a thread that -batch outruns: tables, written by soundfiler at the end, instead.
        tables = ["ffset", "ffreset", "ffout"] if probe else ["ffout"]
        start = obj("obj 0 0 loadbang")
        order = obj("obj 0 0 t b b b")
        dsp = obj("msg 0 0 \\; pd dsp 1")
        wait = obj(f"obj 0 0 delay {(frames + engines.BLOCK) * 1000 / RATE!r}")
        ending = obj("obj 0 0 t b b")
        write = obj(f"msg 0 0 write -bytes 4 {wav} {' '.join(tables)}")
        files = obj("obj 0 0 soundfiler")
        quit_ = obj("msg 0 0 \\; pd quit")
        writers = []
        for table in tables:
            obj(f"obj 0 0 table {table} {frames}")
            writers.append(obj(f"obj 0 0 tabwrite~ {table}"))
            connect(order, 2, writers[-1], 0)
        for a, outlet, b, inlet in ((start, 0, order, 0), (order, 1, dsp, 0), (order, 0, wait, 0), (wait, 0, ending, 0),
                                    (ending, 1, write, 0), (write, 0, files, 0), (ending, 0, quit_, 0)):
            connect(a, outlet, b, inlet)
        for i in range(instances):
            set_noise, reset_noise = obj("obj 0 0 noise~"), obj("obj 0 0 noise~")
            on = obj(f"obj 0 0 expr~ \\$v1 >= {THRESHOLD} \\; \\$v2 >= {THRESHOLD}")
            set_rise, reset_rise = obj("obj 0 0 rzero~ 1"), obj("obj 0 0 rzero~ 1")
            terms = obj("obj 0 0 expr~ (1 - (\\$v1 > 0)) * (1 - (\\$v2 > 0)) \\; 0.5 * (\\$v1 > 0) * (1 - (\\$v2 > 0))")
            latch = obj("obj 0 0 rpole~")
            for a, outlet, b, inlet in ((set_noise, 0, on, 0), (reset_noise, 0, on, 1), (on, 0, set_rise, 0),
                                        (on, 1, reset_rise, 0), (set_rise, 0, terms, 0), (reset_rise, 0, terms, 1),
                                        (terms, 1, latch, 0), (terms, 0, latch, 1)):
                connect(a, outlet, b, inlet)
            if i == 0:
                for source, writer in zip([set_noise, reset_noise, latch][-len(writers):], writers):
                    connect(source, 0, writer, 0)
        return "\n".join(["#N canvas 0 0 400 300 10;"] + objects + connections) + "\n"

    def command(self, scratch, instances, frames, wav, probe=False):
        path = os.path.join(scratch, f"pd-{instances}-{frames}{'-probe' if probe else ''}.pd")
        with open(path, "w") as f:
            f.write(self.patch(instances, frames, wav, probe))
        return ["pd", "-nogui", "-batch", "-nosound", "-nomidi", "-noprefs", "-r", str(RATE), "-open", path]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("plughost")
    parser.add_argument("bare_loop")
    parser.add_argument("library")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", type=int, default=48_000_000)
    parser.add_argument("--sizes", default="100,1000,10000")
    parser.add_argument("--peers", default="csound,pd,scsynth")
    args = parser.parse_args()
    for name in ("plughost", "bare_loop", "library"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    known = {peer.name: peer for peer in (Csound(), PureData(), Scsynth())}
    unknown = [name for name in args.peers.split(",") if name not in known]
    if unknown:
        sys.exit(f"peers.py: unknown peer {unknown[0]} (known: {', '.join(known)})")
    peers = [known[name] for name in args.peers.split(",")]
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as scratch:
        for peer in peers:
            wav = os.path.join(scratch, f"{peer.name}-probe.wav")
            run(peer.command(scratch, 1, PROBE_FRAMES, wav, probe=True))
            check_probe(peer.name, wav, peer.threshold)
        jobs = engines.Jobs(args, scratch)
        out = os.path.join(scratch, "out.wav")

        def command(label, instances, frames):
            if label in ("bare noise", "plughost"):
                return jobs.command("bare" if label == "bare noise" else "host", "noise", instances, frames)
            return known[label].command(scratch, instances, frames, out)

        labels = ["bare noise", "plughost"] + [peer.name for peer in peers]
        figures = {}  # (label, instances) -> [ns per instance-frame, one per round]
        for _ in range(args.rounds):
            for instances in sizes:
                frames = max(engines.BLOCK * 2, args.work // instances // engines.BLOCK * engines.BLOCK)
                for label in labels:
                    whole = engines.cpu_seconds(command(label, instances, frames))
                    setup = engines.cpu_seconds(command(label, instances, engines.BLOCK))
                    figures.setdefault((label, instances), []).append(
                        (whole - setup) / (instances * (frames - engines.BLOCK)) * 1e9)
        print(f"\nflip-flops on noise: CPU ns per instance and frame, blocks of 64 (medians of {args.rounds} rounds)\n")
        header = ["instances"] + labels + [f"{peer.name}/plughost" for peer in peers]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for instances in sizes:
            cells = [f"{instances:,}"] + [f"{statistics.median(figures[(label, instances)]):.1f}" for label in labels]
            cells += [f"{statistics.median(p / h for p, h in zip(figures[(peer.name, instances)], figures[('plughost', instances)])):.1f}"
                      for peer in peers]
            print("| " + " | ".join(cells) + " |")


def run(command):
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"peers.py: {command[0]} failed ({result.returncode}): {result.stderr.strip()[-300:]}")


if __name__ == "__main__":
    main()
