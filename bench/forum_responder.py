"""The website's forum API for bench/startup: answers the launcher's request for the newest update post
over HTTPS on loopback, from the local world's forum file, and notes each request on standard output.

    python3 forum_responder.py PORT CERT KEY FORUM_JSON

Ready once it prints "listening". Anything else than the forum's view is answered with 404.
"""

import json
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def newest_posts(posts, forum_id, subtitle, limit):
    chosen = [p for p in posts if p.get("foren_id") == forum_id and (subtitle is None or p.get("subtitel") == subtitle)]
    chosen.sort(key=lambda post: post.get("written_at", ""), reverse=True)
    return chosen[:limit]


def make_handler(posts):
    class ForumHandler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            address = urllib.parse.urlsplit(self.path)
            prefix = "/forum/api/view/"
            if not address.path.startswith(prefix) or not address.path[len(prefix):].isdigit():
                self.answer(404, b"[]")
                return
            query = urllib.parse.parse_qs(address.query)
            limit = int(query.get("limit", ["10"])[0])
            subtitle = query.get("subtitle", [None])[0]
            chosen = newest_posts(posts, int(address.path[len(prefix):]), subtitle, limit)
            self.answer(200, json.dumps(chosen, ensure_ascii=False).encode())
            print("forum-request", flush=True)

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    return ForumHandler


def main():
    port, cert, key, forum_file = sys.argv[1:5]
    with open(forum_file, encoding="utf-8") as source:
        posts = json.load(source)
    server = ThreadingHTTPServer(("127.0.0.1", int(port)), make_handler(posts))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
