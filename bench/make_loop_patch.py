#!/usr/bin/env python3
"""Writes a patch of one-instance loops for bench/loop_bench.sh to standard output.

usage: make_loop_patch.py LIBRARY INSTANCES [fixed]

INSTANCES instances of LIBRARY, each a loop of its own: its OUT comes back
into its own upRESET one frame late, so the host runs it in stretches of one
frame, one call per frame. Its other inputs get noise of their own seeds:
upSET uniform in 0..1 and, where the module has one, the Threshold input in
0.25..0.45, as in the stretch benchmarks; `fixed` says that the module has
no Threshold input (its threshold is fixed). A set crossing raises OUT to 0.5,
above every threshold, so the next frame resets it: the loop keeps firing.
The first instance's OUT is recorded.
"""
import json
import sys

library, count = sys.argv[1], int(sys.argv[2])
has_threshold = sys.argv[3:] != ["fixed"]
names = [f"k{i}" for i in range(count)]
inputs, wires = {}, []
for i, name in enumerate(names):
    inputs[f"{name}.upSET"] = f"noise:seed={2 * i + 1},min=0,max=1"
    if has_threshold:
        inputs[f"{name}.Threshold"] = f"noise:seed={2 * i + 2},min=0.25,max=0.45"
    wires.append([f"{name}.OUT", f"{name}.upRESET", 1])
json.dump({"modules": {name: library for name in names}, "inputs": inputs, "wires": wires, "record": [f"{names[0]}.OUT"]},
          sys.stdout, indent=0)
sys.stdout.write("\n")
