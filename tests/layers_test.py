#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when a file of the platform includes a header of a layer above its
own, when a public header includes a layer's private header, when a program
includes an internal header that platform/layers.txt does not give it, or
when a public header is in no layer.

Usage: layers_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"platform/([^"]+)"', re.M)


def read_layers(path):
    """The layers from the bottom up, the public headers by layer, and the
    internal headers each program may include, from platform/layers.txt."""
    layers, public, programs = [], {}, {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        kind, name, rest = words[0], words[1] if len(words) > 1 else "", words[2:]
        if kind in ("library", "beside") and name:
            layers.append(name)
            for header in rest:
                public[header] = name
        elif kind == "program" and name:
            programs[name] = rest
        else:
            sys.exit(f"{path}:{number}: not a line of the list: {line}")
    return layers, public, programs


def sources(folder):
    return (path for path in sorted(folder.rglob("*")) if path.suffix in (".h", ".cpp"))


def main():
    root = pathlib.Path(sys.argv[1])
    platform = root / "platform"
    layers, public, programs = read_layers(platform / "layers.txt")

    def layer_of(relative):
        """The layer of a path below platform/, or "?" for none."""
        parts = relative.split("/")
        return public.get(parts[0], "?") if len(parts) == 1 else parts[0]

    faults = []
    present = {path.name for path in platform.glob("*.h")}
    faults += [f"{name}: a public header in no layer of layers.txt" for name in sorted(present - public.keys())]
    faults += [f"layers.txt: {name}: no such header" for name in sorted(public.keys() - present)]

    for path in sources(platform):
        relative = path.relative_to(platform).as_posix()
        own = layer_of(relative)
        is_public = "/" not in relative
        for included in INCLUDE.findall(path.read_text()):
            target = layer_of(included)
            if own not in layers or target not in layers:
                faults.append(f"{relative}: {included}: not in a known layer")
            elif is_public and "/" in included:
                faults.append(f"{relative}: public header includes private {included}")
            elif layers.index(target) > layers.index(own):
                faults.append(f"{relative} ({own}) includes {included} ({target}) from above")

    for program, allowed in programs.items():
        folder = root / program
        if not folder.is_dir():
            faults.append(f"layers.txt: program {program}: no such folder")
            continue
        for entry in allowed:
            if not (platform / entry).exists():
                faults.append(f"layers.txt: program {program}: {entry}: no such header or layer")
        for path in sources(folder):
            relative = path.relative_to(root).as_posix()
            for included in INCLUDE.findall(path.read_text()):
                if "/" not in included:
                    if included not in public:
                        faults.append(f"{relative}: {included}: no public header")
                elif included not in allowed and f"{included.split('/')[0]}/" not in allowed:
                    faults.append(f"{relative}: includes internal {included}, "
                                  f"which layers.txt does not give {program}")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
