#!/usr/bin/env python3
"""A TCP relay on loopback that makes a line with a round-trip time out of a local server.

Every chunk is forwarded MS/2 after it arrived, in each direction, so a request and its answer cost one
round trip of MS. A new connection is put through to the server one round trip after it was accepted,
which is what the TCP handshake costs on a real line; TLS and HTTP pass through untouched, so their own
round trips add up as they would. Chunks stream: nothing waits for a whole answer, and the only bound on
throughput is how much may be in flight per direction (far more than a loopback line carries in MS/2).

Usage: delay_proxy.py LISTEN_PORT TARGET_PORT RTT_MS
Listens on 127.0.0.1 only and prints "delay proxy on LISTEN_PORT" once it accepts connections.
"""

import asyncio
import collections
import sys

HOST = "127.0.0.1"
# What may wait in one direction before the sender is paused: 64 MB in MS/2 is several GB/s at 20 ms.
IN_FLIGHT_LIMIT = 64 << 20
# The transport's own write buffer, above which the sending side is paused too.
WRITE_BUFFER_LIMIT = 4 << 20
EOF = object()


class Leg(asyncio.Protocol):
    """One connection of a relayed pair. What the other leg receives goes out here after the delay."""

    def __init__(self, delay, peer=None):
        self.delay = delay
        self.loop = asyncio.get_running_loop()
        self.transport = None
        self.peer = peer
        self.due = collections.deque()  # (time, bytes or EOF), in arrival order
        self.due_bytes = 0
        self.timer = None
        self.writable = True
        self.peer_paused = False
        self.eof_queued = False  # nothing more will go out here
        self.eof_seen = False
        self.eof_sent = False
        self.lost = False

    # ---- this leg's own connection ----

    def connection_made(self, transport):
        self.transport = transport
        transport.set_write_buffer_limits(high=WRITE_BUFFER_LIMIT)

    def data_received(self, data):
        self.peer.send_later(data)

    def eof_received(self):
        self.eof_seen = True
        if self.peer is not None:
            self.peer.send_later(EOF)
        # Half closed, the connection stays open until the other direction's end has gone out too.
        return self.peer is not None and not self.eof_sent

    def connection_lost(self, _error):
        self.lost = True
        if self.timer is not None:
            self.timer.cancel()
        if self.peer is not None:
            self.peer.send_later(EOF)

    def pause_writing(self):
        self.writable = False
        self.throttle_peer()

    def resume_writing(self):
        self.writable = True
        self.throttle_peer()

    # ---- what goes out on this leg ----

    def send_later(self, item):
        if self.lost or self.eof_queued:
            return
        self.due.append((self.loop.time() + self.delay, item))
        if item is EOF:
            self.eof_queued = True
        else:
            self.due_bytes += len(item)
        if self.timer is None:
            self.timer = self.loop.call_at(self.due[0][0], self.flush)
        self.throttle_peer()

    def flush(self):
        self.timer = None
        now = self.loop.time()
        while self.due and self.due[0][0] <= now:
            _, item = self.due.popleft()
            if item is EOF:
                self.end()
                return
            self.due_bytes -= len(item)
            self.transport.write(item)
        if self.due:
            self.timer = self.loop.call_at(self.due[0][0], self.flush)
        self.throttle_peer()

    def end(self):
        """Passes the peer's end on; the connection closes once both of its directions have ended."""
        if self.eof_seen or self.peer.lost or not self.transport.can_write_eof():
            self.transport.close()
        else:
            self.transport.write_eof()
            self.eof_sent = True

    def throttle_peer(self):
        """Pauses the peer's reading while too much waits here, and resumes it once that has gone out."""
        if self.peer is None or self.peer.lost:
            return
        full = self.due_bytes > IN_FLIGHT_LIMIT or not self.writable
        if full and not self.peer_paused:
            self.peer.transport.pause_reading()
            self.peer_paused = True
        elif not full and self.peer_paused and self.due_bytes < IN_FLIGHT_LIMIT // 2:
            self.peer.transport.resume_reading()
            self.peer_paused = False


class ClientLeg(Leg):
    """The accepted connection: put through to the server once the handshake's round trip has passed."""

    def __init__(self, rtt, target_port, tasks):
        super().__init__(rtt / 2)
        self.rtt = rtt
        self.target_port = target_port
        self.tasks = tasks

    def connection_made(self, transport):
        super().connection_made(transport)
        transport.pause_reading()
        task = self.loop.create_task(self.put_through())
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def put_through(self):
        await asyncio.sleep(self.rtt)
        if self.lost:
            return
        try:
            # The server's leg knows its peer from the start, in case the server speaks first.
            _, server = await self.loop.create_connection(lambda: Leg(self.delay, self), HOST, self.target_port)
        except OSError:
            self.transport.close()
            return
        self.peer = server
        if self.lost:
            server.transport.close()
            return
        self.transport.resume_reading()


async def serve(listen_port, target_port, rtt):
    tasks = set()
    server = await asyncio.get_running_loop().create_server(
        lambda: ClientLeg(rtt, target_port, tasks), HOST, listen_port, backlog=1024
    )
    print(f"delay proxy on {listen_port}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: delay_proxy.py LISTEN_PORT TARGET_PORT RTT_MS")
    listen_port, target_port, rtt_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    try:
        asyncio.run(serve(listen_port, target_port, rtt_ms / 1000))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
