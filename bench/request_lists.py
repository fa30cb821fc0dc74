#!/usr/bin/env python3
"""Writes the request lists of the benchmark's baselines from a tree's manifest.

Usage: request_lists.py MANIFEST KIND FOLDER WORKERS ORIGIN PREFIX
  curl     PREFIX.0 .. PREFIX.<WORKERS-1>: a curl config per worker (url and output into FOLDER), the
           files spread over the workers, largest first onto the least loaded, so each curl process works
           through one list on one connection
  files    the same spread as NUL-separated paths below FOLDER, for one openssl process per worker
  listing  PREFIX: one curl config with a PROPFIND of depth 1 per folder of the tree, the same request
           the update run makes for each folder it walks (PREFIX.body holds the request body)
"""

import sys
import urllib.parse

ROOT = "/dav/spaces/bench-space/Varnholm"
PROPFIND_BODY = (
    '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop xmlns:oc="http://owncloud.org/ns">'
    "<D:getlastmodified/><D:getetag/><D:getcontenttype/><D:displayname/><oc:name/><D:resourcetype/>"
    "<oc:checksums/><D:getcontentlength/></D:prop></D:propfind>"
)


def read_manifest(path):
    """(relative path, size) of every file."""
    with open(path) as source:
        entries = [line.rstrip("\n").split("\t") for line in source if line.strip() and not line.startswith("#")]
    return [(entry[0], int(entry[1])) for entry in entries]


def folders_of(files):
    """Every folder of the tree, relative, "" for its root."""
    folders = {""}
    for relative, _ in files:
        parts = relative.split("/")
        folders.update("/".join(parts[:depth]) for depth in range(1, len(parts)))
    return sorted(folders)


def write_listing(files, origin, prefix):
    with open(prefix + ".body", "w") as out:
        out.write(PROPFIND_BODY)
    lines = [
        'request = "PROPFIND"',
        'header = "Depth: 1"',
        'header = "Content-Type: application/xml; charset=utf-8"',
        f'data-binary = "@{prefix}.body"',
    ]
    for folder in folders_of(files):
        url = origin + urllib.parse.quote(ROOT + ("/" + folder if folder else "") + "/")
        lines += [f'url = "{url}"', 'output = "/dev/null"']
    with open(prefix, "w") as out:
        out.write("\n".join(lines) + "\n")


def write_worker_lists(files, kind, folder, workers, origin, prefix):
    loads = [0] * workers
    lists = [[] for _ in range(workers)]
    for relative, size in sorted(files, key=lambda entry: -entry[1]):
        target = loads.index(min(loads))
        # A file costs a request as well as its bytes: even empty files spread evenly.
        loads[target] += size + 4096
        if kind == "curl":
            url = origin + urllib.parse.quote(ROOT + "/" + relative)
            lists[target].append(f'url = "{url}"\noutput = "{folder}/{relative}"\n')
        else:
            lists[target].append(f"{folder}/{relative}\0")
    for index, entries in enumerate(lists):
        with open(f"{prefix}.{index}", "w") as out:
            out.write("".join(entries))


def main():
    if len(sys.argv) != 7 or sys.argv[2] not in ("curl", "files", "listing"):
        sys.exit("usage: request_lists.py MANIFEST curl|files|listing FOLDER WORKERS ORIGIN PREFIX")
    manifest, kind, folder, workers, origin, prefix = sys.argv[1:7]
    files = read_manifest(manifest)
    if kind == "listing":
        write_listing(files, origin, prefix)
    else:
        write_worker_lists(files, kind, folder, int(workers), origin, prefix)


if __name__ == "__main__":
    main()
