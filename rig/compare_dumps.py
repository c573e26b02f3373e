#!/usr/bin/env python3
"""Compares two window dumps (caspira --dump, caspira-sim --dump) of the same scenario.

    compare_dumps.py REFERENCE.json CANDIDATE.json

What may differ between caspira-sim and caspira on a real kernel is left out before the
comparison: volume names (a letter such as [E] in the simulated world, a kernel name such as
[sdb1] on Linux), the dates and times of day, and the running clock of "Time Elapsed".
Every other difference is printed with its place in the dump; exit 1 when there is one.
"""
import json
import re
import sys

VOLUME = re.compile(r"\[(?:[A-Z]|sd[a-z]+[0-9]+)\]")
DATE_TIME = re.compile(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d")
ELAPSED = re.compile(r"Time Elapsed \d+-\d\d:\d\d:\d\d")


def normalise(value):
    if isinstance(value, str):
        value = VOLUME.sub("[VOLUME]", value)
        value = DATE_TIME.sub("DATE TIME", value)
        return ELAPSED.sub("Time Elapsed ELAPSED", value)
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items()}
    return value


def control_key(control, index):
    return control.get("name", str(index)) if isinstance(control, dict) else str(index)


def differences(a, b, path="$"):
    if type(a) is not type(b):
        yield f"{path}: {json.dumps(a)} != {json.dumps(b)}"
    elif isinstance(a, dict):
        for key in sorted(set(a) | set(b)):
            if key not in a or key not in b:
                yield f"{path}.{key}: only in {'reference' if key in a else 'candidate'}"
            else:
                yield from differences(a[key], b[key], f"{path}.{key}")
    elif isinstance(a, list):
        if len(a) != len(b):
            yield f"{path}: {len(a)} entries != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            yield from differences(x, y, f"{path}[{control_key(x, i)}]")
    elif a != b:
        yield f"{path}: {json.dumps(a)} != {json.dumps(b)}"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        reference = normalise(json.load(f))
    with open(sys.argv[2], encoding="utf-8") as f:
        candidate = normalise(json.load(f))
    found = list(differences(reference, candidate))
    for line in found:
        print(f"  differs: {line}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
