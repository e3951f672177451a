#!/usr/bin/env python3
"""The patch host against its peers (Csound, Pure Data, scsynth, and on
several threads supernova and Csound's -j) on the same flip-flops on noise:
each peer's own patch of N set/reset flip-flops, white noise of its own on
upSET and upRESET, OUT 0.5 on a rising crossing of 0.333 on upSET, 0.0 on
one on upRESET, reset winning on the same sample; a rising crossing is a
sample at or above 0.333 whose predecessor was below it.

usage: peers.py PLUGHOST BARE_LOOP LIBRARY [--rounds N] [--work N] [--sizes A,B,C] [--threads N]
                [--peers csound,csound-j,pd,scsynth,supernova]

First a probe per peer: one flip-flop, 4,800 frames, its two noise inputs
written beside its output as three channels of a float WAV; from the second
frame on, the output must follow the flip-flop rule computed here from those
inputs sample by sample, or the script stops. The first frame gives the
state: what comes before it is each engine's own (scsynth's units compute a
sample of noise at construction that is not in the file; KestrineN takes
the first block as the samples before frame 0). Then, as bench/engines.py does for the bare loop and
plughost: per size, every job at WORK / instances frames and at one block;
the CPU time (user and system of the whole process) and the wall time of the
difference, each divided by the instance-frames; medians of the rounds.
Every job writes the first flip-flop's output to a file. The jobs: the bare
loop on precomputed (copy) and on generated (noise) inputs, plughost on one
thread and, when its `patch` takes --threads, on N, scsynth, Pure Data and
Csound on one, supernova (-T N, the flip-flops in a parallel group) and
Csound -j N on N. Memory per instance: the peak resident size of the
one-block runs at the largest size less that at the one before, over the
instances between. Last, the goals as ratios (medians of the rounds' ratios).
"""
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


def flip_flop(set_input, reset_input, threshold, level, set_before, reset_before):
    """The rule's output for the given inputs, from the given state."""
    out = []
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
    return [list(samples[c::channels]) for c in range(channels)]


def check_probe(name, wav, threshold):
    """Stops unless the third channel follows the rule from the first two."""
    set_input, reset_input, out = read_float_wav(wav)[:3]
    if len(out) < PROBE_FRAMES:
        sys.exit(f"peers.py: probe {name}: {len(out)} frames, {PROBE_FRAMES} asked")
    expected = out[:1] + flip_flop(set_input[1:], reset_input[1:], threshold, out[0], set_input[0] >= threshold,
                                   reset_input[0] >= threshold)
    wrong = next((i for i, (a, b) in enumerate(zip(out, expected)) if a != b), None)
    if wrong is not None:
        sys.exit(f"peers.py: probe {name}: frame {wrong}: output {out[wrong]}, the rule gives {expected[wrong]}")
    edges = sum(1 for a, b in zip(expected, expected[1:]) if a != b)
    if edges < 10:
        sys.exit(f"peers.py: probe {name}: the output changes {edges} times, too few to check the rule")
    print(f"probe {name}: 1 flip-flop x {len(out)} frames, every output sample follows the rule ({edges} changes)")


class Csound:
    """An orchestra of one instrument, one score event per flip-flop."""
    name = label = "csound"
    threads = 1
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


class CsoundParallel(Csound):
    """The same orchestra and score on Csound's threads (-j): it runs the instances of an instrument in a
    k-cycle on several threads."""
    name = "csound-j"

    def __init__(self, threads):
        self.threads = threads
        self.label = f"csound -j {threads}"

    def command(self, scratch, instances, frames, wav, probe=False):
        command = super().command(scratch, instances, frames, wav, probe)
        return command[:1] + ["-j", str(self.threads)] + command[1:]


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class PdCanvas:
    """The lines of one canvas of a .pd file: objects numbered in order, then connections."""

    def __init__(self):
        self.objects, self.connections = [], []

    def add(self, text):
        self.objects.append(f"#X {text};")
        return len(self.objects) - 1

    def connect(self, *wires):
        self.connections += [f"#X connect {a} {outlet} {b} {inlet};" for a, outlet, b, inlet in wires]

    def lines(self):
        return self.objects + self.connections


class PureData:
    """A generated patch: per flip-flop a subpatch of two noise~, the
    crossings as pulses (expr~ then rzero~), and rpole~ as the latch,
    y = x + c y[-1] with c = 0 on either pulse and 1 otherwise, x = 0.5 on a
    set pulse alone. Pd finds a connection's objects by walking the canvas,
    so one canvas of every flip-flop takes minutes to load at 10,000."""
    name = label = "pd"
    threads = 1
    threshold = float32(THRESHOLD)

    @staticmethod
    def flip_flop(tables):
        """The lines of one flip-flop's subpatch; with tables, its inputs and output recorded there."""
        canvas = PdCanvas()
        set_noise, reset_noise = canvas.add("obj 0 0 noise~"), canvas.add("obj 0 0 noise~")
        on = canvas.add(f"obj 0 0 expr~ \\$v1 >= {THRESHOLD} \\; \\$v2 >= {THRESHOLD}")
        set_rise, reset_rise = canvas.add("obj 0 0 rzero~ 1"), canvas.add("obj 0 0 rzero~ 1")
        terms = canvas.add("obj 0 0 expr~ (1 - (\\$v1 > 0)) * (1 - (\\$v2 > 0)) \\; 0.5 * (\\$v1 > 0) * (1 - (\\$v2 > 0))")
        latch = canvas.add("obj 0 0 rpole~")
        canvas.connect((set_noise, 0, on, 0), (reset_noise, 0, on, 1), (on, 0, set_rise, 0), (on, 1, reset_rise, 0),
                       (set_rise, 0, terms, 0), (reset_rise, 0, terms, 1), (terms, 1, latch, 0), (terms, 0, latch, 1))
        if tables:
            start = canvas.add("obj 0 0 r ffstart")
            for source, table in zip([set_noise, reset_noise, latch][-len(tables):], tables):
                writer = canvas.add(f"obj 0 0 tabwrite~ {table}")
                canvas.connect((source, 0, writer, 0), (start, 0, writer, 0))
        return ["#N canvas 0 0 400 300 ff 0;"] + canvas.lines() + ["#X restore 0 0 pd ff;"]

    @classmethod
    def patch(cls, instances, frames, wav, probe):
        # writesf~ writes from a thread that -batch outruns: tables, written by soundfiler at the end, instead.
        tables = ["ffset", "ffreset", "ffout"] if probe else ["ffout"]
        top = PdCanvas()
        start = top.add("obj 0 0 loadbang")
        order = top.add("obj 0 0 t b b b")
        record = top.add("msg 0 0 \\; ffstart bang")
        dsp = top.add("msg 0 0 \\; pd dsp 1")
        wait = top.add(f"obj 0 0 delay {(frames + engines.BLOCK) * 1000 / RATE!r}")
        ending = top.add("obj 0 0 t b b")
        write = top.add(f"msg 0 0 write -bytes 4 {wav} {' '.join(tables)}")
        files = top.add("obj 0 0 soundfiler")
        quit_ = top.add("msg 0 0 \\; pd quit")
        for table in tables:
            top.add(f"obj 0 0 table {table} {frames}")
        top.connect((start, 0, order, 0), (order, 2, record, 0), (order, 1, dsp, 0), (order, 0, wait, 0),
                    (wait, 0, ending, 0), (ending, 1, write, 0), (write, 0, files, 0), (ending, 0, quit_, 0))
        lines = ["#N canvas 0 0 400 300 10;"] + top.objects
        lines += cls.flip_flop(tables) + cls.flip_flop([]) * (instances - 1)
        return "\n".join(lines + top.connections) + "\n"

    def command(self, scratch, instances, frames, wav, probe=False):
        path = os.path.join(scratch, f"pd-{instances}-{frames}{'-probe' if probe else ''}.pd")
        with open(path, "w") as f:
            f.write(self.patch(instances, frames, wav, probe))
        return ["pd", "-nogui", "-batch", "-nosound", "-nomidi", "-noprefs", "-r", str(RATE), "-open", path]


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, *arguments):
    tags, body = ",", b""
    for argument in arguments:
        if isinstance(argument, bytes):
            tags, body = tags + "b", body + struct.pack(">i", len(argument)) + argument + b"\0" * (-len(argument) % 4)
        elif isinstance(argument, str):
            tags, body = tags + "s", body + osc_string(argument)
        else:
            tags, body = tags + "i", body + struct.pack(">i", argument)
    return osc_string(address) + osc_string(tags) + body


def osc_bundle(seconds, messages):
    """An OSC bundle at a time in seconds, as an NTP time tag."""
    tag = struct.pack(">Q", round(seconds * 2 ** 32))
    return b"#bundle\0" + tag + b"".join(struct.pack(">i", len(m)) + m for m in messages)


class Scsynth:
    """A synth definition written here in the binary format (version 2):
    two WhiteNoise, `>= 0.333` on each (0 or 1, so SetResetFF's non-positive
    to positive transition is the rising crossing), SetResetFF (reset
    first), times 0.5, Out to the bus given; a non-realtime score of one
    synth per flip-flop, the first on bus 0, the rest on a private bus."""
    name = label = "scsynth"
    threshold = float32(THRESHOLD)
    AUDIO, CONTROL, SCALAR = 2, 1, 0
    GE, MUL = 11, 2  # BinaryOpUGen operator indices
    threads = 1

    @classmethod
    def synth_definition(cls, probe):
        constants = [THRESHOLD, SET]

        def constant(value):
            return (-1, constants.index(value))

        # (class, rate, special index, inputs, output count); an input is (unit, output), unit -1 a constant
        units = [("Control", cls.CONTROL, 0, [], 1),
                 ("WhiteNoise", cls.AUDIO, 0, [], 1),
                 ("WhiteNoise", cls.AUDIO, 0, [], 1),
                 ("BinaryOpUGen", cls.AUDIO, cls.GE, [(1, 0), constant(THRESHOLD)], 1),
                 ("BinaryOpUGen", cls.AUDIO, cls.GE, [(2, 0), constant(THRESHOLD)], 1),
                 ("SetResetFF", cls.AUDIO, 0, [(3, 0), (4, 0)], 1),
                 ("BinaryOpUGen", cls.AUDIO, cls.MUL, [(5, 0), constant(SET)], 1),
                 ("Out", cls.AUDIO, 0, [(0, 0)] + ([(1, 0), (2, 0)] if probe else []) + [(6, 0)], 0)]

        def pstring(text):
            return bytes([len(text)]) + text.encode()

        body = pstring("ff") + struct.pack(">i", len(constants)) + struct.pack(f">{len(constants)}f", *constants)
        body += struct.pack(">if", 1, 0.0) + struct.pack(">i", 1) + pstring("bus") + struct.pack(">i", 0)
        body += struct.pack(">i", len(units))
        for kind, rate, special, inputs, outputs in units:
            body += pstring(kind) + struct.pack(">biih", rate, len(inputs), outputs, special)
            body += b"".join(struct.pack(">ii", unit, output) for unit, output in inputs)
            body += bytes([rate]) * outputs
        body += struct.pack(">h", 0)
        return b"SCgf" + struct.pack(">ih", 2, 1) + body

    def bus(self, index, channels):
        """The audio bus of the flip-flop at index (the first writes the output file's)."""
        return 0 if index == 0 else channels

    def synths(self, instances, channels):
        """The messages that make the flip-flops: node i + 1000, added to the tail of the root group."""
        return [osc_message("/s_new", "ff", 1000 + i, 1, 0, "bus", self.bus(i, channels)) for i in range(instances)]

    def options(self, instances, channels):
        return ["-n", str(max(1024, 2 * instances)), "-m", str(max(8192, 16 * instances))]

    def command(self, scratch, instances, frames, wav, probe=False):
        channels = 3 if probe else 1
        starts = [osc_message("/d_recv", self.synth_definition(probe))] + self.synths(instances, channels)
        end = osc_message("/c_set", 0, 0)
        path = os.path.join(scratch, f"{self.name}.osc")
        with open(path, "wb") as f:
            for bundle in (osc_bundle(0, starts), osc_bundle(frames / RATE, [end])):
                f.write(struct.pack(">i", len(bundle)) + bundle)
        return [self.name, "-N", path, "_", wav, str(RATE), "WAV", "float", "-o", str(channels), "-i", "0",
                "-z", str(engines.BLOCK), "-D", "0"] + self.options(instances, channels)


class Supernova(Scsynth):
    """scsynth's synth definition and score on supernova's threads (-T): the
    flip-flops in one parallel group, whose members it may run on any of its
    threads, each on an audio bus of its own (Out locks the bus it writes:
    one shared bus would have the threads wait on each other)."""
    name = "supernova"
    GROUP = 2

    def __init__(self, threads):
        self.threads = threads
        self.label = f"supernova -T {threads}"

    def bus(self, index, channels):
        return 0 if index == 0 else channels + index - 1

    def synths(self, instances, channels):
        group = osc_message("/p_new", self.GROUP, 1, 0)  # a parallel group at the tail of the root group
        return [group] + [osc_message("/s_new", "ff", 1000 + i, 1, self.GROUP, "bus", self.bus(i, channels))
                          for i in range(instances)]

    def options(self, instances, channels):
        return super().options(instances, channels) + ["-a", str(channels + instances + 128), "-T", str(self.threads)]


class Job:
    """One column of the table: a label, its thread count, and its command at a size and length."""

    def __init__(self, label, threads, command):
        self.label, self.threads, self.command = label, threads, command


PEER_TRIES = 3


def measure(job, instances, frames):
    """The Usage of a job's run of frames and of its run of one block. A peer that fails is a result of its own,
    not of this script (Debian's supernova 3.13 dies from about 4,500 flip-flops on, Csound -j 2 now and then):
    it is tried again, and after PEER_TRIES failures None says so."""
    for _ in range(PEER_TRIES):
        command, peer = job.command(instances, frames)
        # the peers chatter on standard error; their probes showed any error already
        whole = engines.usage(command, quiet=peer, check=not peer)
        setup = engines.usage(job.command(instances, engines.BLOCK)[0], quiet=peer, check=not peer)
        failure = whole.status or setup.status
        if not failure:
            return whole, setup
        code = failure >> 8  # /usr/bin/time, which starts each job, exits with 128 + the signal that ended it
        how = f"signal {code - 128}" if code > 128 else f"exit status {code}"
        print(f"{job.label} failed at {instances:,} instances ({how}): {' '.join(command)}")
    return None


def takes_threads(plughost):
    """Whether this plughost's `patch` takes --threads."""
    result = subprocess.run([plughost, "patch", "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    return "--threads" in result.stdout


def main():
    parser = engines.shared_arguments(__doc__)
    parser.add_argument("--peers", default="csound,csound-j,pd,scsynth,supernova")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    for name in ("plughost", "bare_loop", "library"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.threads < 2:
        sys.exit("peers.py: --threads must be at least 2 (the one-thread jobs always run)")
    known = {peer.name: peer for peer in (Csound(), CsoundParallel(args.threads), PureData(), Scsynth(),
                                          Supernova(args.threads))}
    unknown = [name for name in args.peers.split(",") if name not in known]
    if unknown:
        sys.exit(f"peers.py: unknown peer {unknown[0]} (known: {', '.join(known)})")
    peers = [known[name] for name in args.peers.split(",")]
    try:
        sizes = [int(size) for size in args.sizes.split(",")]
    except ValueError:
        sys.exit(f"peers.py: --sizes {args.sizes}: not a list of whole numbers")
    if min(sizes) < 1 or args.rounds < 1 or args.work < 1:
        sys.exit("peers.py: --sizes, --rounds and --work must be at least 1")
    threaded_host = takes_threads(args.plughost)
    with tempfile.TemporaryDirectory() as scratch:
        for peer in peers:
            wav = os.path.join(scratch, f"{peer.name}-probe.wav")
            run(peer.command(scratch, 1, PROBE_FRAMES, wav, probe=True))
            check_probe(peer.label, wav, peer.threshold)
        runs = engines.Jobs(args, scratch)
        out = os.path.join(scratch, "out.wav")

        def peer_job(peer):
            return Job(peer.label, peer.threads, lambda n, frames: (peer.command(scratch, n, frames, out), True))

        def own_job(label, engine, kind, threads):
            # a plughost that takes --threads is told 1 for the one-thread column, as it defaults to every core
            told = threads if engine == "host" and threaded_host else None
            return Job(label, threads, lambda n, frames: (runs.command(engine, kind, n, frames, threads=told), False))

        jobs = [own_job("bare copy", "bare", "copy", 1), own_job("bare noise", "bare", "noise", 1),
                own_job("plughost", "host", "noise", 1)]
        if threaded_host:
            jobs.append(own_job(f"plughost --threads {args.threads}", "host", "noise", args.threads))
        jobs += [peer_job(peer) for peer in peers if peer.threads == 1]
        jobs += [peer_job(peer) for peer in peers if peer.threads > 1]
        cpu, wall, peak = {}, {}, {}  # (label, instances) -> [one figure per round]
        failed = set()  # (label, instances) where a peer failed every try: not run there again
        for _ in range(args.rounds):
            for instances in sizes:
                frames = max(engines.BLOCK * 2, args.work // instances // engines.BLOCK * engines.BLOCK)
                for job in jobs:
                    if (job.label, instances) in failed:
                        continue
                    measured = measure(job, instances, frames)
                    if not measured:
                        failed.add((job.label, instances))
                        continue
                    whole, setup = measured
                    instance_frames = instances * (frames - engines.BLOCK)
                    cpu.setdefault((job.label, instances), []).append((whole.cpu - setup.cpu) / instance_frames * 1e9)
                    wall.setdefault((job.label, instances), []).append(
                        (whole.wall - setup.wall) / instance_frames * 1e9)
                    peak.setdefault((job.label, instances), []).append(setup.peak_kb)
        for key in failed:
            for figures in (cpu, wall, peak):
                figures.pop(key, None)
        print_tables(args, sizes, jobs, cpu, wall, peak, threaded_host)


def print_tables(args, sizes, jobs, cpu, wall, peak, threaded_host):
    labels = [job.label for job in jobs]

    def median(figures, label, instances):
        """The median of the rounds, or None where the job failed."""
        found = figures.get((label, instances))
        return statistics.median(found) if found else None

    def cell(value):
        return "failed" if value is None else f"{value:.1f}"

    def ratio(figures, top, bottom, instances):
        """The median of the rounds' ratios, or None when either job did not run."""
        if (top, instances) not in figures or (bottom, instances) not in figures:
            return None
        return statistics.median(a / b for a, b in zip(figures[(top, instances)], figures[(bottom, instances)]))

    def bytes_per_instance(label):
        if len(sizes) < 2:
            return None
        small, large = median(peak, label, sizes[-2]), median(peak, label, sizes[-1])
        if small is None or large is None:
            return None
        return (large - small) * 1024 / (sizes[-1] - sizes[-2])

    print(f"\nflip-flops on noise, blocks of 64: ns per instance and frame, medians of {args.rounds} rounds;"
          f" bytes per instance from the peak resident size of one-block runs at {sizes[-1]:,} less"
          f" {sizes[-2] if len(sizes) > 1 else sizes[-1]:,} instances\n")
    header = ["engine", "threads"] + [f"CPU, {n:,}" for n in sizes] + [f"wall, {n:,}" for n in sizes] + \
        ["bytes per instance"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for job in jobs:
        memory = bytes_per_instance(job.label)
        cells = [job.label, str(job.threads)] + [cell(median(cpu, job.label, n)) for n in sizes] + \
            [cell(median(wall, job.label, n)) for n in sizes] + ["-" if memory is None else f"{memory:,.0f}"]
        print("| " + " | ".join(cells) + " |")

    threaded = f"plughost --threads {args.threads}"
    goals = []  # (what, goal, figures at each size as text)

    def each_size(figures, top, bottom):
        return ", ".join("-" if r is None else f"{r:.2f}" for r in (ratio(figures, top, bottom, n) for n in sizes))

    goals.append(("plughost / bare copy, CPU", "at most 2.0 at 1,000", each_size(cpu, "plughost", "bare copy")))
    if "scsynth" in labels:
        goals.append(("scsynth / plughost, CPU", "at least 5 at 1,000 and 10,000", each_size(cpu, "scsynth", "plughost")))
    if threaded_host:
        goals.append((f"plughost / {threaded}, wall", "at least 1.8 at 10,000", each_size(wall, "plughost", threaded)))
        for peer in labels:
            if peer.startswith(("supernova", "csound -j")):
                goals.append((f"{peer} / {threaded}, wall", "at least 4", each_size(wall, peer, threaded)))
    else:
        goals.append(("plughost on several threads", "", "not measured: this plughost's patch takes no --threads"))
    if len(sizes) > 1:
        # plughost's jobs stop the script when they fail: its figures are there at every size
        goals.append((f"plughost CPU per instance-frame, {sizes[-1]:,} / {sizes[-2]:,}", "at most 1.2",
                      f"{statistics.median(a / b for a, b in zip(cpu[('plughost', sizes[-1])], cpu[('plughost', sizes[-2])])):.2f}"))
        if "scsynth" in labels and (bytes_per_instance("scsynth") or 0) > 0:
            goals.append(("plughost bytes per instance / scsynth's", "at most 1.0",
                          f"{bytes_per_instance('plughost') / bytes_per_instance('scsynth'):.2f}"))
    print(f"\n| ratio (sizes {', '.join(f'{n:,}' for n in sizes)}) | goal | measured |")
    print("|---|---|---|")
    for what, goal, measured in goals:
        print(f"| {what} | {goal} | {measured if measured is not None else '-'} |")


def run(command):
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"peers.py: {command[0]} failed ({result.returncode}): {result.stderr.strip()[-300:]}")


if __name__ == "__main__":
    main()
