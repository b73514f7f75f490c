#!/usr/bin/python3
"""Reads compound files that our writer made with olefile, a reader nobody
here wrote, and checks every storage, stream and byte against the folder
tree they were packed from.

    compound_olefile_check.py <compound_pack tool>
"""
import os
import random
import subprocess
import sys
import tempfile

import olefile


def make_tree(root, rng):
    """A folder tree with what matters to the format; answers what it holds:
    {path tuple: bytes for a stream, None for a storage}."""
    expected = {}

    def folder(path):
        os.makedirs(os.path.join(root, *path), exist_ok=True)
        if path:
            expected[path] = None

    def stream(path, data):
        with open(os.path.join(root, *path), "wb") as f:
            f.write(data)
        expected[path] = data

    folder(())
    for size in (0, 1, 63, 64, 4095, 4096, 4097, 200000):
        stream(("size %d" % size,), rng.randbytes(size))
    folder(("Outer",))
    folder(("Outer", "Middle"))
    folder(("Outer", "Middle", "Inner"))
    folder(("Outer", "Empty storage"))
    stream(("Outer", "Middle", "Inner", "deep"), rng.randbytes(5000))
    stream(("Outer", "Middle", "small"), rng.randbytes(10))
    stream(("Outer", "\u00c9t\u00e9 \u00e0 \u4e2d"), rng.randbytes(33))
    stream(("Outer", "x" * 31), rng.randbytes(3))
    folder(("Many",))
    for i in range(1200):
        stream(("Many", "item%04d" % i), rng.randbytes(rng.randrange(0, 300)))
    return expected


def check(pack, workdir):
    rng = random.Random(1234)
    tree = os.path.join(workdir, "tree")
    expected = make_tree(tree, rng)
    out = os.path.join(workdir, "packed.stg")
    subprocess.run([pack, tree, out], check=True)

    failures = []
    # Every defect olefile can spot counts, not only the fatal ones.
    ole = olefile.OleFileIO(out, raise_defects=olefile.DEFECT_INCORRECT)
    if ole.sectorsize != 512:
        failures.append("sector size %d" % ole.sectorsize)
    seen = {}
    for entry in ole.listdir(streams=True, storages=True):
        path = tuple(entry)
        kind = ole.get_type(entry)
        if kind == olefile.STGTY_STREAM:
            seen[path] = ole.openstream(entry).read()
        elif kind == olefile.STGTY_STORAGE:
            seen[path] = None
        else:
            failures.append("%s: type %r" % ("/".join(path), kind))
    for path in sorted(set(expected) | set(seen), key=repr):
        name = "/".join(path)
        if path not in seen:
            failures.append("%s: missing" % name)
        elif path not in expected:
            failures.append("%s: not packed" % name)
        elif seen[path] != expected[path]:
            failures.append("%s: contents differ" % name)
    for path, data in expected.items():
        if data is not None and path in seen and ole.get_size("/".join(path)) != len(data):
            failures.append("%s: size differs" % "/".join(path))
    ole.close()

    for f in failures:
        print("olefile check:", f)
    streams = sum(1 for d in expected.values() if d is not None)
    storages = len(expected) - streams
    print("olefile check: %d streams and %d storages compared" % (streams, storages))
    return not failures


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="olefile-check-") as workdir:
        return 0 if check(sys.argv[1], workdir) else 1


if __name__ == "__main__":
    sys.exit(main())
