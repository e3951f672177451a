#!/usr/bin/env python3
"""plughost.exe serve under Wine answers the page to a client on the Linux side.

usage: serve_under_wine.py FOLDER COMMAND...   (COMMAND: the Wine runner and plughost.exe)
Starts `COMMAND serve FOLDER`, reads the address it prints (Wine ends lines
with \\r\\n), asks for the page and the session over loopback, keeps and
discards unsaved edits in the local application data folder (the Wine
prefix's: Wine sets LOCALAPPDATA itself), and stops it.
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys

folder, command = sys.argv[1], sys.argv[2:]
server = subprocess.Popen(command + ["serve", "Z:" + folder], stdout=subprocess.PIPE, start_new_session=True)
try:
    # The first Wine start of a prefix takes a while; the line comes when it listens.
    address = server.stdout.readline().decode().strip("\r\n")
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]{32})", address)
    assert match, "not an address: %r" % address
    port, token = int(match.group(1)), match.group(2)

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
    assert re.fullmatch(r"[A-Z]:\\.*\\AppData\\Local\\plughost\\recovery\\examples-[0-9a-f]+-[0-9a-f]+", place, re.I), place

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
    print("serve under Wine: page, session, unsaved edits kept and discarded, a refused token answered on port %d" % port)
finally:
    os.killpg(server.pid, signal.SIGKILL)
    server.wait()
