#!/usr/bin/env python3
"""The service stand-in of the poll phase, plain HTTP on loopback only.

poll_service.py PORT TASKS PICTURE_MIB OUT: answers the first task poll with
TASKS tasks, each with a picture of PICTURE_MIB MiB as a data URL, every later
poll with no task, and registrations and task reports with 200. Writes the
size of the large answer and when its sending began and ended
(time.monotonic(), the clock of CLOCK_MONOTONIC) to OUT once it is sent.
"""
import http.server
import json
import sys
import time

HOST = "127.0.0.1"


def large_answer(tasks, picture_mib):
    picture = "data:image/png;base64," + "A" * (picture_mib << 20)
    return json.dumps({"tasks": [
        {"task_id": f"t{i}", "publish_id": f"p{i}", "title": "Big", "text": "a picture",
         "media": [picture], "platforms": []}
        for i in range(tasks)]}).encode()


def main():
    port, tasks, picture_mib, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    pending = [large_answer(tasks, picture_mib)]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path.startswith("/api/agent/tasks") and pending:
                body = pending.pop()
                started = time.monotonic()
                self.answer(body)
                with open(out, "w") as f:
                    json.dump({"bytes": len(body), "started": started, "sent": time.monotonic()}, f)
            else:
                self.answer(b'{"tasks":[]}')

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer(b'{"registered":true}')

    http.server.ThreadingHTTPServer((HOST, port), Handler).serve_forever()


if __name__ == "__main__":
    main()
