#!/usr/bin/python3
"""A remote log collector: a WebSocket server over TLS on 127.0.0.1.

usage: remote_log_collector.py CERT KEY [CLOSE_FIRST_AFTER]

Binds a free port and prints it, but refuses connections until a line arrives on its standard
input; then prints "listening", and "open <path>" per connection, "text <message>" or
"binary <size>" per message (line feeds written as \\n), "closed" when a connection ends. With
CLOSE_FIRST_AFTER, the first connection is closed by the collector after that many messages.
Ends when its standard input does.
"""
import asyncio
import socket
import ssl
import sys

import websockets


async def main():
    cert, key = sys.argv[1], sys.argv[2]
    close_first_after = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    connections = [0]

    async def collect(ws, path=None):
        connections[0] += 1
        closing = close_first_after if connections[0] == 1 else 0
        print("open %s" % ws.path, flush=True)
        count = 0
        try:
            async for message in ws:
                if isinstance(message, str):
                    print("text %s" % message.replace("\n", "\\n"), flush=True)
                else:
                    print("binary %d" % len(message), flush=True)
                count += 1
                if closing and count >= closing:
                    await ws.close()
                    break
        except websockets.ConnectionClosed:
            pass
        print("closed", flush=True)

    # Bound, not listening: a client meets a refusal until the test says otherwise.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    if not await loop.run_in_executor(None, sys.stdin.readline):
        return
    async with websockets.serve(collect, sock=sock, ssl=context):
        print("listening", flush=True)
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
