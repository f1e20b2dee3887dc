#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when a file of the platform includes a header of a layer above its
own, or when a public header includes a layer's private header.

Usage: layers_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

# The layers from the bottom up: each may include only itself and those
# before it. The one statement of the order; platform/CMakeLists.txt builds
# the same list.
LAYERS = ["base", "data", "wire", "transport", "rendezvous", "objects", "cli", "testing"]

# The public headers beside platform/CMakeLists.txt, by the layer that
# implements them.
PUBLIC = {
    "status.h": "base", "refbase.h": "base",
    "strings.h": "data", "text_output.h": "data", "text.h": "data",
    "parcel.h": "data", "binder.h": "data", "service_name.h": "data", "quoting.h": "data",
    "name_event.h": "wire",
    "call_timeout.h": "transport",
    # transport.h gathers registryPath() and the call deadline.
    "registry_path.h": "rendezvous", "transport.h": "rendezvous",
    "object.h": "objects", "registry.h": "objects", "service_host.h": "objects",
    "ipc.h": "objects", "name_watch.h": "objects",
    "testing.h": "testing",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"platform/([^"]+)"', re.M)


def layer_of(relative):
    """The layer of a path below platform/, or None for a public header."""
    parts = relative.split("/")
    if len(parts) == 1:
        return PUBLIC.get(parts[0], "?")
    return parts[0]


def main():
    platform = pathlib.Path(sys.argv[1]) / "platform"
    faults = []
    for path in sorted(platform.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(platform).as_posix()
        own = layer_of(relative)
        public = "/" not in relative
        for included in INCLUDE.findall(path.read_text()):
            target = layer_of(included)
            if own not in LAYERS or target not in LAYERS:
                faults.append(f"{relative}: {included}: not in a known layer")
            elif public and "/" in included:
                faults.append(f"{relative}: public header includes private {included}")
            elif LAYERS.index(target) > LAYERS.index(own):
                faults.append(f"{relative} ({own}) includes {included} ({target}) from above")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
