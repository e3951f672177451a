#!/usr/bin/env python3
"""Writes the patch of the engines' comparison to standard output.

usage: make_noise_patch.py LIBRARY INSTANCES

INSTANCES instances of LIBRARY (a KestrineN), each on noise of its own:
upSET `noise:seed=2i+1,min=0,max=1`, upRESET seed 2i+2, the Threshold input
left at its default. bench/bare_loop's `noise` mode computes the same inputs.
The first instance's OUT is recorded.
"""
import json
import sys

library, count = sys.argv[1], int(sys.argv[2])
names = [f"k{i}" for i in range(count)]
inputs = {}
for i, name in enumerate(names):
    inputs[f"{name}.upSET"] = f"noise:seed={2 * i + 1},min=0,max=1"
    inputs[f"{name}.upRESET"] = f"noise:seed={2 * i + 2},min=0,max=1"
json.dump({"modules": {name: library for name in names}, "inputs": inputs, "record": [f"{names[0]}.OUT"]},
          sys.stdout, indent=0)
sys.stdout.write("\n")
