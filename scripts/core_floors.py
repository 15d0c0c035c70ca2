#!/usr/bin/env python3
"""Checks that the homes of core/ stack up: a file of core/ includes only
files of its own home or of homes below it, never of a home above it, nor
anything of the front ends and the study layer (gateway/, cli/, study/),
which stand on core/. Every file of core/ lives in one of the homes listed.

    scripts/core_floors.py [SOURCE_ROOT]

Prints each arrow that runs the wrong way and exits with 1; silent and 0
when the house stands.
"""
import pathlib
import re
import sys

# Bottom floor first.
HOMES = [
    "base",       # console log, errors, checked sizes, interruption
    "machine",    # CPUs, control groups, resident memory of this process
    "files",      # temporaries, replacing, digests, compression settings
    "image",      # orientation, preprocessing, input checks, volumes
    "nifti",      # NIfTI reading and writing
    "options",    # the option record and its table, rules and checks
    "models",     # weights, download, shipped models, ONNX structure
    "inference",  # engine interface, sliding window, refinement
    "memory",     # resource probe, memory plan, model memory cache
    "segment",    # pipeline, outputs, segment, segment_nifti
]
ABOVE_CORE = ("gateway/", "cli/", "study/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def problems(root):
    core = root / "core"
    floor = {home: i for i, home in enumerate(HOMES)}
    found = []
    for path in sorted(core.rglob("*")):
        if not path.is_file() or path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(root).as_posix()
        parts = path.relative_to(core).parts
        if len(parts) != 2 or parts[0] not in floor:
            found.append(f"{rel}: not in a home of core/ ({', '.join(HOMES)})")
            continue
        here = floor[parts[0]]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target.startswith(ABOVE_CORE):
                found.append(f"{rel} -> {target}: core/ includes a layer that stands on it")
            elif target.startswith("core/"):
                home = target.split("/")[1] if target.count("/") == 2 else None
                if home not in floor:
                    found.append(f"{rel} -> {target}: not a file of a home")
                elif floor[home] > here:
                    found.append(f"{rel} -> {target}: {parts[0]}/ reaches up to {home}/")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = problems(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
