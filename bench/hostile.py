#!/usr/bin/env python3
"""Hostile clients for the agent's hostile phase, on loopback only.

hold PORT IDLE SLOW SECONDS OUT: holds IDLE connections that send nothing and
SLOW ones that send a header byte every second; one the agent closes is opened
again at once. Writes {"opened": n, "closed_by_agent": n} to OUT at the end.

probe PORT CALLS GAP_MS OUT: calls GET /health CALLS times, each on a new
connection, GAP_MS apart; writes the count answered 200, the failures and the
latencies (ms) to OUT.
"""
import asyncio
import json
import socket
import sys
import time

HOST = "127.0.0.1"


async def hold_one(port, slow, until, counts):
    while time.monotonic() < until:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        counts["opened"] += 1
        try:
            if slow:
                writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            while time.monotonic() < until:
                if slow:
                    writer.write(b"a")
                    await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), 1.0)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    counts["closed_by_agent"] += 1
                    break
        except OSError:
            counts["closed_by_agent"] += 1
        finally:
            writer.close()


async def hold(port, idle, slow, seconds, out):
    counts = {"opened": 0, "closed_by_agent": 0}
    until = time.monotonic() + seconds
    tasks = [hold_one(port, False, until, counts) for _ in range(idle)]
    tasks += [hold_one(port, True, until, counts) for _ in range(slow)]
    await asyncio.gather(*tasks)
    with open(out, "w") as f:
        json.dump(counts, f)


def call_health(port):
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
    with socket.create_connection((HOST, port), timeout=2) as s:
        s.sendall(request)
        reply = b""
        while True:
            data = s.recv(4096)
            if not data:
                break
            reply += data
    return reply.startswith(b"HTTP/1.1 200")


def probe(port, calls, gap_ms, out):
    latencies, failures = [], 0
    for _ in range(calls):
        start = time.perf_counter()
        try:
            ok = call_health(port)
        except OSError:
            ok = False
        elapsed = (time.perf_counter() - start) * 1000
        if ok:
            latencies.append(elapsed)
        else:
            failures += 1
        time.sleep(gap_ms / 1000)
    with open(out, "w") as f:
        json.dump({"answered": len(latencies), "failures": failures, "latencies": latencies}, f)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "hold":
        asyncio.run(hold(int(args[0]), int(args[1]), int(args[2]), float(args[3]), args[4]))
    else:
        probe(int(args[0]), int(args[1]), float(args[2]), args[3])
