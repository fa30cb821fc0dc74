#!/usr/bin/env python3
"""The few requests of a sync run that are not file downloads, for the benchmark's nginx to proxy to.

Answers the drives list with one "+client" project space and PROPFIND Depth 1 on the folders of a tree
described by a manifest (relative path, size, SHA-1, MD5 per line). Listens on 127.0.0.1 only.
Usage: dav_responder.py MANIFEST PORT
"""

import http.server
import os
import sys
import urllib.parse
from xml.sax.saxutils import escape

SPACE_ID = "bench-space"
ROOT = f"/dav/spaces/{SPACE_ID}/Varnholm"
DRIVES = b'{"value":[{"id":"bench-space","name":"+client","driveType":"project"}]}'


def read_tree(manifest):
    """folder (relative, "" for the root) -> list of (name, is_folder, sha1, md5)."""
    tree = {"": []}
    with open(manifest) as source:
        for line in source:
            if line.startswith("#") or not line.strip():
                continue
            relative, _size, sha1, md5 = line.rstrip("\n").split("\t")
            parts = relative.split("/")
            for depth in range(len(parts) - 1):
                parent = "/".join(parts[:depth])
                folder = "/".join(parts[: depth + 1])
                if folder not in tree:
                    tree[folder] = []
                    tree[parent].append((parts[depth], True, "", ""))
            tree["/".join(parts[:-1])].append((parts[-1], False, sha1, md5))
    return tree


def href_of(relative, is_folder):
    path = ROOT + ("/" + relative if relative else "")
    return urllib.parse.quote(path) + ("/" if is_folder else "")


def folder_entry(relative, name):
    return (
        f"<d:response><d:href>{escape(href_of(relative, True))}</d:href><d:propstat><d:prop>"
        f"<oc:name>{escape(name)}</oc:name><d:resourcetype><d:collection/></d:resourcetype>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
    )


def file_entry(relative, name, sha1, md5):
    return (
        f"<d:response><d:href>{escape(href_of(relative, False))}</d:href><d:propstat><d:prop>"
        f"<oc:name>{escape(name)}</oc:name><d:resourcetype/>"
        f"<oc:checksums><oc:checksum>SHA1:{sha1} MD5:{md5}</oc:checksum></oc:checksums>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
    )


def multistatus(tree, folder):
    entries = [folder_entry(folder, folder.rsplit("/", 1)[-1] if folder else "Varnholm")]
    for name, is_folder, sha1, md5 in tree[folder]:
        child = f"{folder}/{name}" if folder else name
        entries.append(folder_entry(child, name) if is_folder else file_entry(child, name, sha1, md5))
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">' + "".join(entries) + "</d:multistatus>"
    ).encode()


def multistatus_by_href(tree):
    """Every folder's answer, made once at start: building 10,000 entries per walk in Python took about
    0.2 s of the machine's two cores, which the measured client had to share with the responder."""
    return {href_of(folder, True).rstrip("/"): multistatus(tree, folder) for folder in tree}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in two writes; with Nagle's algorithm the body would wait for the delayed
    # acknowledgement of the head (about 40 ms per listing request).
    disable_nagle_algorithm = True
    answers = {}

    def log_message(self, *_):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drain_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)

    def do_GET(self):
        self.drain_body()
        if urllib.parse.urlsplit(self.path).path == "/graph/v1.0/me/drives":
            self.answer(200, DRIVES, "application/json")
        else:
            self.answer(404, b"not found", "text/plain")

    def do_PROPFIND(self):
        self.drain_body()
        path = urllib.parse.quote(urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)).rstrip("/")
        body = self.answers.get(path)
        if body is None:
            self.answer(404, b"not found", "text/plain")
            return
        self.answer(207, body, 'application/xml; charset="utf-8"')


def main():
    manifest, port = sys.argv[1], int(sys.argv[2])
    Handler.answers = multistatus_by_href(read_tree(manifest))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(f"responder on {port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if os.environ.get("PYTHONUNBUFFERED") is None:
        sys.stdout.reconfigure(line_buffering=True)
    main()
