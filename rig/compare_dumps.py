#!/usr/bin/env python3
"""Compares two window dumps (caspira --dump, caspira-sim --dump) of the same scenario.

    compare_dumps.py [--drop-message TEXT]... REFERENCE.json CANDIDATE.json

What may differ between caspira-sim and caspira on a real kernel is left out before the
comparison: volume names (a letter such as [E] in the simulated world, a kernel name such as
[sdb1] on Linux), the dates and times of day, and the running clock of "Time Elapsed".
Every other difference is printed with its place in the dump; exit 1 when there is one.
--drop-message TEXT leaves out message boxes with that text on both sides: for a message
whose showing depends on when a periodic read happens to fall (see docs/real-kernel-rig.md).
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


def load(path, dropped):
    with open(path, encoding="utf-8") as f:
        dump = normalise(json.load(f))
    boxes = dump.get("messageBoxes", [])
    dump["messageBoxes"] = [b for b in boxes if not (isinstance(b, dict) and b.get("text") in dropped)]
    return dump


def main():
    args = sys.argv[1:]
    dropped = []
    while len(args) > 2 and args[0] == "--drop-message":
        dropped.append(args[1])
        args = args[2:]
    if len(args) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    reference = load(args[0], dropped)
    candidate = load(args[1], dropped)
    found = list(differences(reference, candidate))
    for line in found:
        print(f"  differs: {line}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
