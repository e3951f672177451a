#!/usr/bin/env python3
"""The example patches and the patch file's schema.

usage: check_examples.py SOURCE_DIR DIST_DIR

- the schema is a valid draft 2020-12 schema and every example satisfies it;
- the schema refuses a table of malformed patches;
- the schema's keys are exactly those the README's patch file table lists;
- every example is described in examples/README.md and in README.md, and
  every module it names is there from DIST_DIR/examples, where the build
  copies it as the package lays it out.
"""
import json
import pathlib
import re
import sys

import jsonschema

source, dist = (pathlib.Path(p) for p in sys.argv[1:3])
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
    ("delay 0", {**valid, "wires": [["ff.negOUT", "ff.upSET", 0]]}),
    ("fractional delay", {**valid, "wires": [["ff.negOUT", "ff.upSET", 1.5]]}),
    ("delay as text", {**valid, "wires": [["ff.negOUT", "ff.upSET", "1"]]}),
    ("record of an instance", {**valid, "record": ["ff"]}),
    ("frames 0", {**valid, "frames": 0}),
    ("block above 1048576", {**valid, "block": 1048577}),
    ("rate below 1 Hz", {**valid, "rate": 0.5}),
    ("comment not a text", {**valid, "//": ["a", "b"]}),
]
if not validator.is_valid(valid):
    fail("the smallest patch is refused")
for why, patch in malformed:
    if validator.is_valid(patch):
        fail(f"the schema takes a patch with {why}")

# The README documents the format in a table whose rows start with a key.
readme = (source / "README.md").read_text(encoding="utf-8")
section = re.search(r"^#+ The patch file\n(.*?)(?=^#)", readme, re.M | re.S)
if not section:
    fail("README.md has no section 'The patch file'")
else:
    documented = set(re.findall(r"^\| `([^`]+)` \|", section.group(1), re.M))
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
        if not (dist / "examples" / library).is_file():
            fail(f"{name}: {instance}'s library {library} is not beside {dist / 'examples'}")

print(f"examples: {len(patches)} patches, {len(malformed)} malformed ones refused;",
      "all checks passed" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
