"""Driven by log_stream_bench: run as root inside a network namespace of its own.

    python3 log_stream_bench.py OLVANED STATE LINES ROUNDS

Throughput: olvaned --master (on core 0) logs one INFO line per "/daemon/stop_logging" call of
a generator client that keeps 256 calls in flight over one /jsonrpc connection; the lines a
second with 0, 1 and 5 log streams, each read by a python3 websockets client in a process of
its own, in paired rounds (none, 1, 5, none, 1, 5, ...) on one master after a warm-up round.
A round ends when every reader has the generator's last line. Ratios are to the rounds with no
stream (below 1: slower).

Memory: fresh masters each log 100,000 lines the same way, in pairs; one of each pair has a
stream whose client reads nothing (a 64 KiB receive buffer it never empties). The ratio is the
resident memory of that master to the other's, read from /proc once the last call is answered
(goal below 1.1).
What the reference leaves out: the streams' encoding and sending, nothing else.
"""
import asyncio
import base64
import json
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import time

import websockets

OLVANED, STATE, LINES, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
PORT = 9629
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
URL = "wss://127.0.0.1:%d/jsonrpc" % PORT
IN_FLIGHT = 256
WAIT = 600


def cores():
    usable = sorted(os.sched_getaffinity(0))
    return usable[0], usable[1:] or usable


def answers():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False


def start_master(folder):
    os.makedirs(folder, exist_ok=True)
    server_core, _ = cores()
    process = subprocess.Popen(["taskset", "-c", str(server_core), OLVANED, "--master", "--log-markers",
                                "server.daemon", "--log-throttle", "0"],
                               env=dict(os.environ, STATE_DIRECTORY=folder), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT
    while not answers():
        if process.poll() is not None or time.monotonic() > deadline:
            sys.exit("log_stream_bench: the master did not start")
        time.sleep(0.05)
    return process


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def generate(tag, count):
    """Logs `count` lines "removing log sink <tag>-<n>", IN_FLIGHT calls at a time."""
    async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as ws:
        sent = answered = 0
        while answered < count:
            while sent < count and sent - answered < IN_FLIGHT:
                sent += 1
                await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/daemon/stop_logging", "id": sent,
                                          "params": ["%s-%d" % (tag, sent)]}))
            await ws.recv()
            answered += 1


def reader(tag, count, ready, core):
    """A stream read until the generator's last line; started before the generator."""
    os.sched_setaffinity(0, {core})

    async def read():
        async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as ws:
            await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/daemon/start_logging", "id": 1, "params": []}))
            await ws.recv()
            ready.release()
            last = "removing log sink %s-%d" % (tag, count)
            while last not in await ws.recv():
                pass

    asyncio.run(read())


def throughput_round(streams, tag):
    """Lines a second of one round with that many streams read."""
    _, client_cores = cores()
    ready = multiprocessing.Semaphore(0)
    readers = [multiprocessing.Process(target=reader, args=(tag, LINES, ready, client_cores[i % len(client_cores)]))
               for i in range(streams)]
    for r in readers:
        r.start()
    for _ in readers:
        ready.acquire(timeout=WAIT)
    start = time.monotonic()
    asyncio.run(generate(tag, LINES))
    for r in readers:
        r.join(WAIT)
    return LINES / (time.monotonic() - start)


def idle_stream():
    """A stream whose client never reads: the WebSocket handshake and the request by hand over
    a TLS socket with a 64 KiB receive buffer, then nothing more."""
    raw = socket.create_connection(("127.0.0.1", PORT))
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    tls = CONTEXT.wrap_socket(raw, server_hostname="127.0.0.1")
    key = base64.b64encode(os.urandom(16)).decode()
    tls.sendall(("GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += tls.recv(1)
    payload = json.dumps({"jsonrpc": "2.0", "method": "/daemon/start_logging", "id": 1, "params": []}).encode()
    mask = os.urandom(4)
    frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    tls.sendall(frame)
    return tls


def memory(with_stream, folder):
    """Resident KiB of a fresh master after 100,000 lines, with or without an idle stream."""
    shutil.rmtree(folder, ignore_errors=True)
    master = start_master(folder)
    try:
        idle = idle_stream() if with_stream else None
        asyncio.run(generate("memory", 100000))
        kib = resident_kib(master.pid)
        if idle:
            idle.close()
        return kib
    finally:
        master.kill()
        master.wait()


def main():
    print("log_stream_bench: %d lines a round, %d paired rounds after one warm-up (olvaned %s)"
          % (LINES, ROUNDS, OLVANED), flush=True)
    master = start_master(os.path.join(STATE, "throughput"))
    rates = {0: [], 1: [], 5: []}
    try:
        for round_number in range(ROUNDS + 1):
            measured = {n: throughput_round(n, "r%d-%d" % (round_number, n)) for n in (0, 1, 5)}
            if round_number == 0:
                continue
            for n, rate in measured.items():
                rates[n].append(rate)
            print("round %d: none %.0f lines/s, 1 stream %.0f (%.2f), 5 streams %.0f (%.2f)"
                  % (round_number, measured[0], measured[1], measured[1] / measured[0], measured[5],
                     measured[5] / measured[0]), flush=True)
    finally:
        master.kill()
        master.wait()
    for n in (1, 5):
        ratios = [a / b for a, b in zip(rates[n], rates[0])]
        print("median ratio %d stream%s / none %.2f (range %.2f .. %.2f; below 1 means fewer lines a second)"
              % (n, "" if n == 1 else "s", statistics.median(ratios), min(ratios), max(ratios)), flush=True)

    ratios = []
    for round_number in range(1, ROUNDS + 1):
        none = memory(False, os.path.join(STATE, "memory"))
        idle = memory(True, os.path.join(STATE, "memory"))
        ratios.append(idle / none)
        print("memory round %d: none %d KiB, a stream that reads nothing %d KiB, ratio %.3f"
              % (round_number, none, idle, idle / none), flush=True)
    print("median ratio of resident memory after 100000 lines, a stream that reads nothing / none %.3f "
          "(range %.3f .. %.3f; goal below 1.1)" % (statistics.median(ratios), min(ratios), max(ratios)), flush=True)


if __name__ == "__main__":
    main()
