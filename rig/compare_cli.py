#!/usr/bin/env python3
"""Compares caspira-cli's JSON output in the rig's machine with caspira-cli --scenario's on
the host, for the same scenario.

    compare_cli.py list|status|text-list|text-status REFERENCE CANDIDATE

What the host names differently is checked for its own shape, then left out: an enclosure's
SCSI generic node (none in the simulated world, /dev/sgN on Linux) and its volumes (a letter
such as E in the simulated world, the kernel's partition names such as sdb1 on Linux, one
for one). Every other difference is printed with its place; exit 1 when there is one.
The text forms are compared line by line after the same two substitutions.
"""
import json
import re
import sys

from compare_dumps import differences

SG_NODE = re.compile(r"^/dev/sg[0-9]+$")


def problems_of_names(reference, candidate):
    """The host-named fields of `list --json`: checked for their shape, then set equal."""
    found = []
    for i, (ref, cand) in enumerate(zip(reference.get("enclosures", []), candidate.get("enclosures", []))):
        place = f"$.enclosures[{i}]"
        node = cand.get("generic_node")
        if ref.get("generic_node") is not None:
            found.append(f"{place}.generic_node: the simulated world has none, yet {ref['generic_node']!r}")
        if not isinstance(node, str) or not SG_NODE.match(node):
            found.append(f"{place}.generic_node: {node!r} is not a SCSI generic node")
        ref_volumes, cand_volumes = ref.get("volumes", []), cand.get("volumes", [])
        device = cand.get("device", "")
        expected = [f"{device}{n}" for n in range(1, len(ref_volumes) + 1)]
        if cand_volumes != expected:
            found.append(f"{place}.volumes: {cand_volumes} where {ref_volumes} are {expected} on Linux")
        cand["generic_node"] = ref.get("generic_node")
        cand["volumes"] = ref_volumes
    return found


def normalise_text(text):
    # "sdb (/dev/sg1)  MODEL" on Linux is "sdb  MODEL" in the simulated world; volume names
    # stand as they are named (E there, sdb1 here).
    text = re.sub(r"^(sd[a-z]+) \(/dev/sg[0-9]+\)", r"\1", text, flags=re.M)
    return re.sub(r"(volumes:) .*$", r"\1 VOLUMES", text, flags=re.M)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("list", "status", "text-list", "text-status"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    kind, reference_path, candidate_path = sys.argv[1:]
    with open(reference_path, encoding="utf-8") as f:
        reference_text = f.read()
    with open(candidate_path, encoding="utf-8") as f:
        candidate_text = f.read()
    found = []
    if kind.startswith("text-"):
        ref_lines = normalise_text(reference_text).splitlines()
        cand_lines = normalise_text(candidate_text).splitlines()
        for n in range(max(len(ref_lines), len(cand_lines))):
            a = ref_lines[n] if n < len(ref_lines) else "(none)"
            b = cand_lines[n] if n < len(cand_lines) else "(none)"
            if a != b:
                found.append(f"line {n + 1}: {a!r} != {b!r}")
    else:
        reference, candidate = json.loads(reference_text), json.loads(candidate_text)
        if kind == "list":
            found += problems_of_names(reference, candidate)
        found += list(differences(reference, candidate))
    for problem in found:
        print(f"compare_cli {kind}: {problem}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
