#!/usr/bin/env python3
"""plughost serve's peak memory under each hostile case, and the page's answer
time while 32 hostile connections are open.

usage: bench/serve_hostile.py [PLUGHOST]   (default: dist/linux32/plughost)
Each case starts a fresh server on a scratch folder, does what a hostile
local client would, then reads the server's peak resident memory (VmHWM in
/proc/PID/status) and says how the case ended. Figures, not a test: the
tests (tests/tool/server/test_hostile.cpp) check the outcomes.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLUGHOST = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "dist", "linux32", "plughost")
MIB = 1 << 20


class Server:
    def __init__(self, folder):
        self.process = subprocess.Popen([PLUGHOST, "serve", folder], stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode().strip()
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=(\S+)", line)
        assert match, line
        self.port, self.token = int(match.group(1)), match.group(2)

    def peak_mib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1)) / 1024

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    def head(self, method, target, extra=""):
        token = "X-Plughost-Token: %s\r\n" % self.token if target.startswith("/api") else ""
        origin = "Origin: http://127.0.0.1:%d\r\n" % self.port if method == "POST" else ""
        return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s%s%s" % (method, target, self.port, token, origin, extra)).encode()

    def ask(self, method, target, body=b""):
        """The answer's status and body, and the seconds it took."""
        started = time.monotonic()
        with self.connect() as connection:
            connection.sendall(self.head(method, target, "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body)
            data = b""
            while True:
                got = connection.recv(1 << 20)
                if not got:
                    break
                data += got
        head, _, rest = data.partition(b"\r\n\r\n")
        if b"Transfer-Encoding: chunked" in head:
            joined = b""
            while rest:
                size_line, _, rest = rest.partition(b"\r\n")
                size = int(size_line, 16)
                if size == 0:
                    break
                joined, rest = joined + rest[:size], rest[size + 2:]
            rest = joined
        return int(head[9:12] or 0), rest, time.monotonic() - started

    def stop(self):
        self.process.kill()
        self.process.wait()


def send_until_closed(connection, prefix, filler, total):
    """Sends prefix then filler up to `total` bytes; how many went before the server ended it."""
    sent = 0
    try:
        connection.sendall(prefix)
        block = filler * (MIB // len(filler))
        while sent < total:
            connection.sendall(block)
            sent += len(block)
    except OSError:
        pass
    return sent


def chunked(server):
    return server.head("POST", "/api/save", "Transfer-Encoding: chunked\r\n\r\n")


def run_patch(server, patch):
    status, body, _ = server.ask("POST", "/api/run", json.dumps({"name": "p.json", "text": json.dumps(patch)}).encode())
    return json.loads(body.decode().strip().split("\n")[-1])


def main():
    scratch = tempfile.mkdtemp(prefix="serve_hostile_")
    rows = []

    def case(what, act):
        server = Server(scratch)
        try:
            server.ask("GET", "/")
            outcome = act(server)
            rows.append((what, server.peak_mib(), outcome))
        finally:
            server.stop()

    def unended(prefix, filler, total):
        def act(server):
            with server.connect() as connection:
                sent = send_until_closed(connection, prefix(server), filler, total)
            return "closed after %.1f MiB of %d MiB sent" % (sent / MIB, total // MIB) if sent < total else "all %d MiB read" % (total // MIB)
        return act

    case("the page and its session", lambda server: "answered")
    case("chunk-size line: 64 MiB of leading zeros", unended(chunked, b"0", 64 * MIB))
    case("chunk extension without end: 740 MiB", unended(lambda s: chunked(s) + b"1;", b"e", 740 * MIB))
    case("trailer without end: 64 MiB", unended(lambda s: chunked(s) + b"0\r\nX-T: ", b"t", 64 * MIB))
    case("headers without end: 64 MiB", unended(lambda s: s.head("GET", "/"), b"x", 64 * MIB))

    def many(kind, count, payload):
        def act(server):
            hostile = [server.connect() for _ in range(count)]
            for connection in hostile:
                connection.setblocking(False)
                try:
                    connection.send(payload(server))
                except OSError:
                    pass
            time.sleep(2)  # the figure is memory, not a race: let the server take what it will
            status, _, seconds = server.ask("GET", "/api/session")
            for connection in hostile:
                connection.close()
            return "page answered %d in %.3f s" % (status, seconds)
        return act

    pipelined = lambda server: b"".join(server.head("GET", "/page.js", "\r\n") for _ in range(1000))
    case("32 pipelined clients that never read", many("pipelined", 32, pipelined))
    case("32 chunked bodies begun", many("chunked", 32, lambda s: chunked(s) + b"10;"))
    case("100 silent connections", many("silent", 100, lambda s: b""))
    case("64 bodies of 1 MiB, each short of its last byte",
         many("bodies", 64, lambda s: s.head("POST", "/api/save", "Content-Length: %d\r\n\r\n" % MIB) + b" " * (MIB - 1)))

    def wide_view(server):
        done = run_patch(server, {"frames": 5000, "modules": {"a": "Kestrine.sem"}, "inputs": {"a.upSET": "square:freq=100"},
                                  "record": ["a.OUT"] * 1024})
        limits = json.loads(server.ask("GET", "/api/session")[1])["limits"]
        fit = limits["viewBytes"] // (4 * limits["viewValueBytes"] * 1024)
        refused, _, _ = server.ask("GET", "/api/run/%s/view?from=0&to=5000&columns=4096" % done["run"])
        served, body, _ = server.ask("GET", "/api/run/%s/view?from=0&to=5000&columns=%d" % (done["run"], fit))
        return "4096 columns: %d; %d columns: %d, %.1f MiB" % (refused, fit, served, len(body) / MIB)
    case("a view of 1,024 lanes x 4,096 columns", wide_view)

    def download(server):
        done = run_patch(server, {"frames": 20000000, "modules": {"a": "Kestrine.sem"}, "inputs": {"a.upSET": "square:freq=100"},
                                  "record": ["a.OUT"]})
        status, body, _ = server.ask("GET", "/api/run/%s/file/wav" % done["run"])
        return "%d, %.0f MiB streamed" % (status, len(body) / MIB)
    case("a download of a 20,000,000-sample WAV (80 MB)", download)

    print("peak resident memory of plughost serve (VmHWM), %s" % PLUGHOST)
    for what, peak, outcome in rows:
        print("  %-48s %7.1f MiB  %s" % (what, peak, outcome))
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
