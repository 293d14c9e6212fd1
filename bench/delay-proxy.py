#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A far network on loopback, for the benchmark: forwards the connections made to one port to
another, handing every chunk read on either side to the other side half a round trip after it
was read, or after slow start let it leave, in order. The kernel here has no netem, so the
delay is added by hand.

A connection counts as open one round trip after it was accepted, as TCP's handshake over the
far network would take (--instant-connect leaves that out): bytes the client sends before then
are held until then, and half a round trip more.

The server's bytes leave as TCP's slow start lets them (--no-slow-start leaves that out), a
model of a Linux sender: they go in rounds one round trip apart, as the acknowledgements of
one round open the window for the next. A connection's first round carries at most the initial
window, 10 segments of 1448 bytes, and every acknowledged byte widens the window by one byte,
so a full round doubles it. After longer than the retransmission timeout without sending
(taken as a round trip plus Linux's 200 ms floor) the window is back to the initial one, as
with Linux's tcp_slow_start_after_idle. Losses, the receiver's window and the end of slow start
are left out: a forum's GIFs are over long before they would count.

SIGUSR1 closes every connection with nothing in flight, as a server does to its kept
connections; SIGUSR2 turns slow start on or off for the bytes read from then on; SIGTERM ends
the proxy.

The log has one line an event, times in wall-clock seconds:
    listening PORT
    accept ID TIME
    up ID TIME BYTES       bytes handed to the server
    down ID TIME BYTES     bytes handed to the client
    close ID TIME WHY      client, server, idle (SIGUSR1) or error
    slow-start on|off TIME
"""

import argparse
import asyncio
import signal
import socket
import sys
import time

CHUNK = 64 * 1024
# A connection that moved nothing for this long, with nothing queued, is idle.
IDLE_AFTER = 0.1
# Linux's initial congestion window: 10 segments of the MSS left with TCP timestamps on.
INITIAL_WINDOW = 10 * 1448
# Linux's floor for the retransmission timeout, in seconds.
RTO_MIN = 0.2


class Proxy:
    def __init__(self, arguments, log):
        self.target = arguments.target
        self.half = arguments.rtt / 2000.0
        self.connect_delay = 0.0 if arguments.instant_connect else arguments.rtt / 1000.0
        self.rtt = arguments.rtt / 1000.0
        self.slow_start = not arguments.no_slow_start
        self.log = log
        self.connections = {}
        self.next_id = 1

    def write_log(self, *fields):
        self.log.write(" ".join(str(field) for field in fields) + "\n")

    async def accept(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        connection = Connection(self, self.next_id, loop.time())
        self.next_id += 1
        self.write_log("accept", connection.id, f"{time.time():.6f}")
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         self.target)
        except OSError:
            self.write_log("close", connection.id, f"{time.time():.6f}", "error")
            client_writer.close()
            return
        self.connections[connection.id] = connection
        await connection.run(client_reader, client_writer, server_reader, server_writer)
        del self.connections[connection.id]

    def toggle_slow_start(self):
        self.slow_start = not self.slow_start
        self.write_log("slow-start", "on" if self.slow_start else "off", f"{time.time():.6f}")

    def close_idle(self):
        now = asyncio.get_running_loop().time()
        for connection in list(self.connections.values()):
            if connection.idle(now):
                connection.close("idle")


class SlowStart:
    """When the bytes of one direction leave, under slow start (see the top of this file)."""

    def __init__(self, rtt):
        self.rtt = rtt
        self.rto = rtt + RTO_MIN
        self.window = INITIAL_WINDOW
        self.round_start = 0.0
        self.sent = 0
        self.last_sent = None

    def schedule(self, ready, length):
        """Splits length bytes, ready to leave at time ready, into (time, length) pieces."""
        pieces = []
        now = ready if self.last_sent is None else max(ready, self.last_sent)
        while length > 0:
            if self.last_sent is None or now - self.last_sent > self.rto:
                self.window, self.round_start, self.sent = INITIAL_WINDOW, now, 0
            elif self.sent >= self.window:
                now = max(now, self.round_start + self.rtt)
            if now >= self.round_start + self.rtt:
                # The last round is acknowledged, each byte widening the window by one.
                self.window += self.sent
                self.round_start, self.sent = now, 0
            piece = min(length, self.window - self.sent)
            pieces.append((now, piece))
            self.sent += piece
            self.last_sent = now
            length -= piece
        return pieces


class Connection:
    def __init__(self, proxy, number, accepted):
        self.proxy = proxy
        self.id = number
        self.open_at = accepted + proxy.connect_delay
        self.last_activity = accepted
        self.queued = 0
        self.writers = []
        self.tasks = []
        self.closed = False

    def idle(self, now):
        return self.queued == 0 and now - self.last_activity >= IDLE_AFTER

    def close(self, why):
        if self.closed:
            return
        self.closed = True
        self.proxy.write_log("close", self.id, f"{time.time():.6f}", why)
        for writer in self.writers:
            writer.close()
        for task in self.tasks:
            task.cancel()

    async def run(self, client_reader, client_writer, server_reader, server_writer):
        self.writers = [client_writer, server_writer]
        for writer in self.writers:
            writer.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP,
                                                                 socket.TCP_NODELAY, 1)
        up = asyncio.Queue()
        down = asyncio.Queue()
        self.tasks = [
            asyncio.ensure_future(self.read(client_reader, up, self.open_at, None)),
            asyncio.ensure_future(self.write(up, server_writer, "up", "client")),
            asyncio.ensure_future(self.read(server_reader, down, 0.0,
                                            SlowStart(self.proxy.rtt))),
            asyncio.ensure_future(self.write(down, client_writer, "down", "server")),
        ]
        await asyncio.gather(*self.tasks, return_exceptions=True)
        self.close("error")

    async def read(self, reader, queue, open_at, slow_start):
        loop = asyncio.get_running_loop()
        # When the last bytes left: the end of the stream cannot overtake them.
        last = 0.0
        while True:
            try:
                data = await reader.read(CHUNK)
            except OSError:
                data = b""
            now = loop.time()
            self.last_activity = now
            ready = max(now, open_at, last)
            if slow_start and self.proxy.slow_start and data:
                pieces = slow_start.schedule(ready, len(data))
            else:
                pieces = [(ready, len(data))]
            offset = 0
            for leaves, length in pieces:
                self.queued += 1
                queue.put_nowait((leaves + self.proxy.half, data[offset:offset + length]))
                offset += length
                last = leaves
            if not data:
                return

    async def write(self, queue, writer, direction, source):
        loop = asyncio.get_running_loop()
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            self.queued -= 1
            self.last_activity = loop.time()
            if not data:
                # The source closed its side: the other side sees it as late as it would
                # have seen more bytes.
                self.close(source)
                return
            writer.write(data)
            self.proxy.write_log(direction, self.id, f"{time.time():.6f}", len(data))
            try:
                await writer.drain()
            except OSError:
                self.close("error")
                return


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("--port", type=int, required=True, help="loopback port to listen on")
    parser.add_argument("--target", type=int, required=True, help="loopback port to forward to")
    parser.add_argument("--rtt", type=float, required=True, help="round trip, in milliseconds")
    parser.add_argument("--log", required=True, help="file of the events")
    parser.add_argument("--instant-connect", action="store_true",
                        help="no round trip for opening a connection")
    parser.add_argument("--no-slow-start", action="store_true",
                        help="the server's bytes leave as soon as they are read")
    arguments = parser.parse_args()

    with open(arguments.log, "a", buffering=1, encoding="ascii") as log:
        proxy = Proxy(arguments, log)
        server = await asyncio.start_server(proxy.accept, "127.0.0.1", arguments.port)
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGUSR1, proxy.close_idle)
        loop.add_signal_handler(signal.SIGUSR2, proxy.toggle_slow_start)
        stop = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
        proxy.write_log("listening", arguments.port)
        async with server:
            await stop
        for connection in list(proxy.connections.values()):
            connection.close("error")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except OSError as error:
        print(f"delay-proxy: {error}", file=sys.stderr)
        sys.exit(1)
