#!/usr/bin/env python3
"""The example patches and the patch file's schema.

usage: check_examples.py SOURCE_DIR DIST_DIR [PLUGHOST_COMMAND...]

- the schema is a valid draft 2020-12 schema and every example satisfies it;
- the schema refuses a table of malformed patches;
- the schema's keys are exactly those the README's patch file table lists;
- every example is described in examples/README.md and in README.md, and
  every module it names is there from DIST_DIR/examples, where the build
  copies it as the package lays it out;
- with a plughost command: every example, run from DIST_DIR/examples,
  passes --verify, and its recorded pins change where examples/README.md
  says they do.
"""
import json
import pathlib
import re
import subprocess
import sys

import jsonschema

source, dist = (pathlib.Path(p) for p in sys.argv[1:3])
plughost = sys.argv[3:]
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def load(path):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        fail(f"{path}: {error}")
        return None


schema = load(source / "host/tool/patch/patch.schema.json")
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
examples = sorted((source / "examples").glob("*.json"))
if len(examples) < 3:
    fail(f"only {len(examples)} example patches")
patches = {path.name: load(path) for path in examples}
for name, patch in patches.items():
    for error in validator.iter_errors(patch):
        fail(f"{name}: {error.json_path}: {error.message}")

# Each row breaks one rule of the format; the schema must say no.
valid = {"modules": {"ff": "KestrineN.sem"}}
malformed = [
    ("unknown top-level key", {**valid, "wire": []}),
    ("no modules", {"record": ["ff.OUT"]}),
    ("no instance", {"modules": {}}),
    ("instance name starting with a digit", {"modules": {"1ff": "KestrineN.sem"}}),
    ("instance name with a dot", {"modules": {"f.f": "KestrineN.sem"}}),
    ("empty library path", {"modules": {"ff": ""}}),
    ("input without a pin", {**valid, "inputs": {"ff": "0"}}),
    ("source not a text", {**valid, "inputs": {"ff.upSET": 0.5}}),
    ("wire of one end", {**valid, "wires": [["ff.OUT"]]}),
    ("wire of four items", {**valid, "wires": [["ff.OUT", "ff.upSET", 1, 2]]}),
    ("negative delay", {**valid, "wires": [["ff.negOUT", "ff.upSET", -1]]}),
    ("fractional delay", {**valid, "wires": [["ff.negOUT", "ff.upSET", 1.5]]}),
    ("delay as text", {**valid, "wires": [["ff.negOUT", "ff.upSET", "1"]]}),
    ("record of an instance", {**valid, "record": ["ff"]}),
    ("frames 0", {**valid, "frames": 0}),
    ("block above 1048576", {**valid, "block": 1048577}),
    ("rate below 1 Hz", {**valid, "rate": 0.5}),
    ("comment not a text", {**valid, "//": ["a", "b"]}),
    ("layout place of one number", {**valid, "layout": {"ff": [1]}}),
    ("layout place of text", {**valid, "layout": {"ff": ["1", 2]}}),
    ("layout of no instance name", {**valid, "layout": {"f.f": [1, 2]}}),
]
for why, patch in [("a delay of 0", {**valid, "wires": [["ff.negOUT", "ff.upSET", 0]]}),
                   ("node positions", {**valid, "layout": {"ff": [10.5, -3]}})]:
    if not validator.is_valid(patch):
        fail(f"the schema refuses a patch with {why}")
if not validator.is_valid(valid):
    fail("the smallest patch is refused")
for why, patch in malformed:
    if validator.is_valid(patch):
        fail(f"the schema takes a patch with {why}")

# The README documents the format in a table headed "| key | meaning |",
# each row's first cell naming one or more keys.
readme = (source / "README.md").read_text(encoding="utf-8")
table = re.search(r"^\| key \| meaning \|\n\|[-|]+\|\n((?:\|.*\n)+)", readme, re.M)
if not table:
    fail("README.md has no table of the patch file's keys")
else:
    documented = {key for row in table.group(1).splitlines() for key in re.findall(r"`([^`]+)`", row.split("|")[1])}
    if documented != set(schema["properties"]):
        fail(f"README documents {sorted(documented)}, the schema {sorted(schema['properties'])}")

guide = (source / "examples/README.md").read_text(encoding="utf-8")
for name, patch in patches.items():
    if not re.search(rf"^## {re.escape(name)}: ", guide, re.M):
        fail(f"examples/README.md has no section on {name}")
    if f"`{name}`" not in readme:
        fail(f"README.md does not name {name}")
    if not (dist / "examples" / name).is_file():
        fail(f"{name} was not copied to {dist / 'examples'}")
    for instance, library in (patch or {}).get("modules", {}).items():
        if "/" in library or not (dist / library).is_file():
            fail(f"{name}: {instance}'s library {library} is no file name of the modules beside plughost in {dist}")



def edges(rises, falls, high=0.5):
    """The changes of a pin that starts low: (frame, value), in frame order."""
    return sorted([(frame, high) for frame in rises] + [(frame, 0.0) for frame in falls])


# What examples/README.md says each recorded pin does: (start, changes).
expected = {
    "start-stop-gate.json": {
        "gate.OUT": (0.0, edges([2000, 18000, 34000], [9000, 21000, 45000])),
    },
    "one-shot.json": {
        "shot.OUT": (0.0, edges(range(600, 48000, 6000), range(5400, 48000, 6000))),
        # OUT itself 4800 frames later, through the delayed wire.
        "shot.upRESET": (0.0, edges(range(5400, 48000, 6000), range(10200, 48000, 6000))),
    },
    "oscillator.json": {
        "osc.OUT": (0.0, edges(range(1200, 48000, 2400), range(2400, 48000, 2400))),
        "osc.negOUT": (0.5, sorted([(f, 0.0) for f in range(1200, 48000, 2400)] +
                                   [(f, 0.5) for f in range(2400, 48000, 2400)])),
    },
    "armed-trigger.json": {
        "arm.OUT": (0.0, edges([6000, 30000], [20000, 44000])),
        "catch.OUT": (0.0, edges([9000, 13000, 17000, 33000, 37000, 41000],
                                 [11000, 15000, 19000, 35000, 39000, 43000])),
    },
}


def run(*args):
    return subprocess.run([*plughost, "patch", *map(str, args)], capture_output=True, text=True)


if plughost:
    for name in patches:
        patch = dist / "examples" / name
        verified = run(patch, "--verify")
        if verified.returncode != 0 or "every wire identical" not in verified.stdout:
            fail(f"{name} --verify exited {verified.returncode}: {verified.stdout.strip()} {verified.stderr.strip()}")
        summary = run(patch, "--json")
        if summary.returncode != 0:
            fail(f"{name} exited {summary.returncode}: {summary.stderr.strip()}")
            continue
        recorded = {pin["pin"]: pin for pin in json.loads(summary.stdout)["recorded"]}
        for pin, (start, changes) in expected.get(name, {}).items():
            got = recorded.get(pin)
            if got is None:
                fail(f"{name}: {pin} is not recorded")
                continue
            listed = [(change["sample"], change["value"]) for change in got["list"]]
            if got["start"] != start or listed != changes or got["changes"] != len(changes):
                fail(f"{name}: {pin} starts at {got['start']} and changes {got['changes']} times: {listed[:8]} ...; "
                     f"expected {start} and {changes[:8]} ...")
        if name not in expected:
            fail(f"{name}: no expected changes in this test")

print(f"examples: {len(patches)} patches, {len(malformed)} malformed ones refused,",
      f"{'run and compared' if plughost else 'not run (no plughost given)'};",
      "all checks passed" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
