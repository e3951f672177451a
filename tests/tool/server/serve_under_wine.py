#!/usr/bin/env python3
"""plughost.exe serve under Wine answers the page to a client on the Linux side.

usage: serve_under_wine.py FOLDER COMMAND...   (COMMAND: the Wine runner and plughost.exe)
Starts `COMMAND serve` on a copy of FOLDER, reads the address it prints (Wine
ends lines with \\r\\n), asks for the page and the session over loopback, keeps
and discards unsaved edits in the local application data folder (the Wine
prefix's: Wine sets LOCALAPPDATA itself), saves under names Windows reads as
devices (each a 400, nothing written) and under a plain one, and restarts on
the same port at once while the first server's connections wait in TIME_WAIT;
a second live server on the port is refused.
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

folder, command = sys.argv[1], sys.argv[2:]
scratch = tempfile.mkdtemp(prefix="serve_under_wine_")
patches = os.path.join(scratch, "folder")
shutil.copytree(folder, patches)


def start(*extra):
    server = subprocess.Popen(command + ["serve", "Z:" + patches, *extra], stdout=subprocess.PIPE, start_new_session=True)
    # The first Wine start of a prefix takes a while; the line comes when it listens.
    address = server.stdout.readline().decode().strip("\r\n")
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]{32})", address)
    assert match, "not an address: %r" % address
    return server, int(match.group(1)), match.group(2)


def stop(server):
    os.killpg(server.pid, signal.SIGKILL)
    server.wait()


def save(port, token, name):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    body = json.dumps({"name": name, "text": "{}", "version": None, "overwrite": True})
    connection.request("POST", "/api/save", body=body, headers={
        "X-Plughost-Token": token, "Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/json"})
    answer = connection.getresponse()
    return answer.status, json.loads(answer.read() or b"{}")


try:
    server, port, token = start()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("GET", "/")
        page = connection.getresponse()
        body = page.read().decode()
        assert page.status == 200 and "<html" in body, (page.status, body[:200])
        assert page.getheader("Content-Security-Policy", "").startswith("default-src 'self'")

        connection.request("GET", "/api/session", headers={"X-Plughost-Token": token})
        session = connection.getresponse()
        text = session.read().decode()
        assert session.status == 200 and '"target":"win32"' in text, (session.status, text)
        place = json.loads(text)["recovery"]
        assert re.fullmatch(r"[A-Z]:\\.*\\AppData\\Local\\plughost\\recovery\\[^\\]+-[0-9a-f]+", place, re.I), place

        def exchange(method, path, body=None):
            headers = {"X-Plughost-Token": token}
            if body is not None:
                headers.update({"Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/json"})
            connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            answer = connection.getresponse()
            return answer.status, json.loads(answer.read().decode())

        assert exchange("POST", "/api/recovery", {"name": "p.json", "text": "{ }", "version": None})[0] == 200
        status, kept = exchange("GET", "/api/recovery")
        assert status == 200 and [(k["name"], k["text"]) for k in kept["recovered"]] == [("p.json", "{ }")], kept
        assert exchange("POST", "/api/recovery", {"name": "p.json", "text": None}) == (200, {"discarded": True})
        assert exchange("GET", "/api/recovery")[1] == {"recovered": []}

        connection.request("GET", "/api/session", headers={"X-Plughost-Token": "x" * 32})
        refused = connection.getresponse()
        assert refused.status == 403 and refused.read() == b"", refused.status

        before = sorted(os.listdir(patches))
        for name in ["nul .json", "aux .json", "Con .json", "CONIN$.json", "conout$ .json", "COM\u00b9.json", "lpt9.json"]:
            status, answer = save(port, token, name)
            assert status == 400 and "is a device on Windows" in answer.get("error", ""), (name, status, answer)
        assert sorted(os.listdir(patches)) == before, "a device name wrote a file"
        status, answer = save(port, token, "saved.json")
        assert status == 200 and os.path.isfile(os.path.join(patches, "saved.json")), (status, answer)
    finally:
        stop(server)

    # Its connections closed by the server wait in TIME_WAIT: a restart still binds at once.
    restarted, again, _ = start("--port", str(port))
    try:
        assert again == port, (again, port)
        second = subprocess.run(command + ["serve", "Z:" + patches, "--port", str(port)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=120)
        assert second.returncode == 2, ("a second live server took the port", second.returncode, second.stderr)
    finally:
        stop(restarted)
    print("serve under Wine: page, session, unsaved edits kept and discarded, a refused token, device names refused"
          " and a restart on port %d" % port)
finally:
    shutil.rmtree(scratch, ignore_errors=True)
