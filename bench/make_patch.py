#!/usr/bin/env python3
"""Writes a large patch for bench/patch_bench.sh to standard output.

usage: make_patch.py LIBRARY INSTANCES STATIC_PERCENT [RECORD [pulse]]

INSTANCES instances of LIBRARY (a KestrineN: upSET, upRESET, Threshold in;
OUT, negOUT out). The first STATIC_PERCENT of them have a constant on every
input, values that make the module report its outputs Static; the rest
stream: the first 8 of those get noise on every input, and every later one
takes its inputs from three of those 8 (upSET and Threshold from their OUT,
upRESET from a negOUT), which switch about every 4 frames, so every input of
theirs streams and keeps moving. RECORD pins are recorded, the first and the
last instances' OUT (2 by default). With `pulse`, every streaming instance
has pulse sources of its own instead (upSET and upRESET high for 100 frames
of a period of 480 to 487, upRESET 240 frames later; the Threshold input a
constant), so that what stays awake costs its sources and its calls alone.
"""
import json
import sys

library, count, static_percent = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
static_count = int(count * static_percent / 100)
record_count = int(sys.argv[4]) if len(sys.argv) > 4 else 2
pulses = sys.argv[5:] == ["pulse"]
names = [f"k{i}" for i in range(count)]
inputs, wires = {}, []
for i in range(static_count):
    inputs[f"{names[i]}.upSET"] = "0.1"
    inputs[f"{names[i]}.upRESET"] = "0.2"
    inputs[f"{names[i]}.Threshold"] = "0.333"
streaming = names[static_count:]
for j, name in enumerate(streaming):
    if pulses:
        inputs[f"{name}.upSET"] = f"pulse:period={480 + j % 8},width=100"
        inputs[f"{name}.upRESET"] = f"pulse:period={480 + j % 8},width=100,delay=240"
        inputs[f"{name}.Threshold"] = "0.333"
    elif j < 8:
        inputs[f"{name}.upSET"] = f"noise:seed={3 * j + 1},min=0,max=1"
        inputs[f"{name}.upRESET"] = f"noise:seed={3 * j + 2},min=0,max=1"
        inputs[f"{name}.Threshold"] = f"noise:seed={3 * j + 3},min=0.25,max=0.45"
    else:
        wires.append([f"{streaming[(j + 1) % 8]}.OUT", f"{name}.upSET"])
        wires.append([f"{streaming[j % 8]}.negOUT", f"{name}.upRESET"])
        wires.append([f"{streaming[(j + 3) % 8]}.OUT", f"{name}.Threshold"])
record = [f"{name}.OUT" for name in (names[:record_count // 2] + names[count - (record_count - record_count // 2):])]
json.dump({"modules": {name: library for name in names}, "inputs": inputs, "wires": wires, "record": record},
          sys.stdout, indent=0)
sys.stdout.write("\n")
