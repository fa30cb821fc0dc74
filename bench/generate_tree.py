#!/usr/bin/env python3
"""Writes a reproducible client tree for the sync benchmark and its manifest.

Profiles:
  uo     about 300 files from a few KB to a few hundred MB, about 2 GB in all, in a handful of folders
  many   10,000 files of 1 to 64 KB in 100 folders
  With --smoke each profile shrinks to a few small files.

The manifest (manifest.tsv beside the tree's root folder) holds one line per file:
relative path, size, SHA-1 and MD5 (hex), separated by tabs, sorted by path. The same seed always gives
the same tree, so a tree already on disk with a matching manifest is kept as it is.
"""

import argparse
import hashlib
import os
import random
import sys

BLOCK = 1 << 20


def uo_layout(rng, smoke):
    """(relative path, size) of the "uo" profile."""
    folders = ["", "Maps", "Music/Digital", "Sound", "Art"] if not smoke else ["", "Maps"]
    files = []
    if smoke:
        for index in range(4):
            files.append((f"{folders[index % 2]}/data{index}.mul".lstrip("/"), rng.randint(4096, 300_000)))
        return files
    # A few large archives like the real client (art, maps, gumps), the rest small to medium.
    large_sizes = [400, 300, 250, 200, 150, 120, 90, 70, 50, 40]  # MB, ~1.67 GB
    for index, megabytes in enumerate(large_sizes):
        folder = folders[index % len(folders)]
        files.append((os.path.join(folder, f"archive{index:02}.uop"), megabytes * BLOCK + rng.randint(0, 4095)))
    for index in range(290):
        folder = folders[index % len(folders)]
        # Log-uniform between 2 KB and 8 MB: many small files, some of a few MB.
        size = int(2 ** rng.uniform(11, 23))
        files.append((os.path.join(folder, f"file{index:03}.mul"), size))
    return files


def many_layout(rng, smoke):
    """(relative path, size) of the "many" profile."""
    folder_count, per_folder = (2, 3) if smoke else (100, 100)
    files = []
    for folder in range(folder_count):
        for index in range(per_folder):
            files.append((f"folder{folder:03}/item{index:03}.bin", rng.randint(1024, 64 * 1024)))
    return files


def write_file(path, size, rng):
    """Writes size pseudo-random bytes; yields (sha1, md5) of them."""
    sha1 = hashlib.sha1()
    md5 = hashlib.md5()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # One random block per file, varied per chunk, keeps generation fast and contents distinct.
    seed_block = rng.randbytes(min(size, BLOCK)) if size else b""
    with open(path, "wb") as out:
        written = 0
        chunk_index = 0
        while written < size:
            length = min(BLOCK, size - written)
            chunk = chunk_index.to_bytes(8, "little") + seed_block[8:length] if length > 8 else seed_block[:length]
            out.write(chunk)
            sha1.update(chunk)
            md5.update(chunk)
            written += length
            chunk_index += 1
    return sha1.hexdigest(), md5.hexdigest()


def manifest_lines(root):
    """The manifest of whatever lies below root (used to check a synchronised folder too)."""
    lines = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            sha1 = hashlib.sha1()
            md5 = hashlib.md5()
            with open(path, "rb") as source:
                while chunk := source.read(BLOCK):
                    sha1.update(chunk)
                    md5.update(chunk)
            relative = os.path.relpath(path, root)
            lines.append(f"{relative}\t{os.path.getsize(path)}\t{sha1.hexdigest()}\t{md5.hexdigest()}")
    return sorted(lines)


def generate(profile, root, manifest, smoke, seed):
    rng = random.Random(f"{profile}-{seed}-{smoke}")
    layout = uo_layout(rng, smoke) if profile == "uo" else many_layout(rng, smoke)
    expected_key = f"# {profile} seed={seed} smoke={smoke} files={len(layout)}"
    if os.path.exists(manifest) and os.path.isdir(root):
        with open(manifest) as existing:
            if existing.readline().rstrip("\n") == expected_key:
                return
    lines = []
    for relative, size in layout:
        sha1, md5 = write_file(os.path.join(root, relative), size, rng)
        lines.append(f"{relative}\t{size}\t{sha1}\t{md5}")
    with open(manifest + ".tmp", "w") as out:
        out.write(expected_key + "\n")
        out.write("\n".join(sorted(lines)) + "\n")
    os.replace(manifest + ".tmp", manifest)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    gen = sub.add_parser("generate", help="write a profile's tree and manifest")
    gen.add_argument("profile", choices=["uo", "many"])
    gen.add_argument("root")
    gen.add_argument("manifest")
    gen.add_argument("--smoke", action="store_true")
    gen.add_argument("--seed", type=int, default=1)
    check = sub.add_parser("manifest", help="print the manifest of a folder (without the header line)")
    check.add_argument("root")
    arguments = parser.parse_args()
    if arguments.command == "generate":
        generate(arguments.profile, arguments.root, arguments.manifest, arguments.smoke, arguments.seed)
    else:
        sys.stdout.write("".join(line + "\n" for line in manifest_lines(arguments.root)))


if __name__ == "__main__":
    main()
