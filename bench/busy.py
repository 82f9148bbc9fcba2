#!/usr/bin/env python3
"""Clients for the busy and prompt phases, on loopback only.

hang PORT: listens on PORT and never answers (a platform that hangs: the
transfer connects and waits for the TLS answer for good).

publish PORT COUNT SECONDS OUT: opens COUNT connections at once, each sending
POST /publish to the channel telegram_1, waits SECONDS and writes what came
back ({"answered_503": n, "answered_other": n, "closed": n, "pending": n}).

probe PORT CALLS GAP_MS OUT PATH...: calls GET on each PATH in turn, CALLS
times in all, each on a new connection, GAP_MS apart; writes the count
answered, the failures and the latencies (ms) to OUT.

places PORT TRIES: opens TRIES idle connections one after another (the agent
closes the one idle the longest for each past its places), then sends
GET /health on each and prints how many answered: the connection places of a
quiet agent.

churn PORT CLIENTS COUNT OUT: COUNT short publications to telegram_1 from
CLIENTS clients at once, each one request after another on a new connection;
writes {"sent": n, "answered_503": n, "other": n, "seconds": s} to OUT.
"""
import asyncio
import json
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def hang(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((HOST, port))
    server.listen(4096)
    held = []
    while True:
        connection, _ = server.accept()
        held.append(connection)


async def publish_one(port, seconds, counts):
    body = b'{"publish_id":"bench","title":"t","text":"x","platforms":["telegram_1"]}'
    request = (b"POST /publish HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % (port, len(body))) + body
    try:
        reader, writer = await asyncio.open_connection(HOST, port)
        writer.write(request)
        await writer.drain()
        answer = await asyncio.wait_for(reader.read(4096), seconds)
    except asyncio.TimeoutError:
        counts["pending"] += 1
        return writer
    except OSError:
        counts["closed"] += 1
        return None
    if not answer:
        counts["closed"] += 1
    elif answer.startswith(b"HTTP/1.1 503"):
        counts["answered_503"] += 1
    else:
        counts["answered_other"] += 1
    return writer


async def publish(port, count, seconds, out):
    counts = {"answered_503": 0, "answered_other": 0, "closed": 0, "pending": 0}
    writers = await asyncio.gather(*(publish_one(port, seconds, counts) for _ in range(count)))
    with open(out, "w") as f:
        json.dump(counts, f)
    # The hanging ones stay open until the phase ends.
    await asyncio.sleep(3600)
    del writers


def probe(port, calls, gap_ms, out, paths):
    latencies, failures = [], 0
    for i in range(calls):
        path = paths[i % len(paths)]
        start = time.perf_counter()
        try:
            with socket.create_connection((HOST, port), timeout=5) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                          % (path.encode(), port))
                answer = b""
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    answer += piece
            if answer.startswith(b"HTTP/1.1 200") or answer.startswith(b"HTTP/1.1 404"):
                latencies.append((time.perf_counter() - start) * 1000)
            else:
                failures += 1
        except OSError:
            failures += 1
        time.sleep(gap_ms / 1000)
    with open(out, "w") as f:
        json.dump({"answered": len(latencies), "failures": failures, "latencies": latencies}, f)


def places(port, tries):
    opened = []
    for _ in range(tries):
        s = socket.create_connection((HOST, port), timeout=5)
        opened.append(s)
    time.sleep(0.5)
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
    answered = 0
    for s in opened:
        try:
            s.sendall(request)
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                answered += 1
        except OSError:
            pass
        s.close()
    print(answered)


def churn(port, clients, count, out):
    counts = {"sent": 0, "answered_503": 0, "other": 0}
    lock = threading.Lock()

    def client(index, share):
        for i in range(share):
            body = b'{"publish_id":"churn-%d-%d","title":"t","text":"x","platforms":["telegram_1"]}' % (index, i)
            request = (b"POST /publish HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                       b"Connection: close\r\nContent-Length: %d\r\n\r\n" % (port, len(body))) + body
            answer = b""
            try:
                with socket.create_connection((HOST, port), timeout=30) as s:
                    s.sendall(request)
                    while True:
                        piece = s.recv(65536)
                        if not piece:
                            break
                        answer += piece
            except OSError:
                pass
            key = "other"
            if answer.startswith(b"HTTP/1.1 200") and b'"status":"success"' in answer:
                key = "sent"
            elif answer.startswith(b"HTTP/1.1 503"):
                key = "answered_503"
            with lock:
                counts[key] += 1

    start = time.perf_counter()
    threads = [threading.Thread(target=client, args=(i, count // clients + (i < count % clients)))
               for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts["seconds"] = time.perf_counter() - start
    with open(out, "w") as f:
        json.dump(counts, f)


def main():
    mode = sys.argv[1]
    if mode == "hang":
        hang(int(sys.argv[2]))
    elif mode == "publish":
        asyncio.run(publish(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]))
    elif mode == "probe":
        probe(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6:])
    elif mode == "places":
        places(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "churn":
        churn(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
