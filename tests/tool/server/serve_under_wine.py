#!/usr/bin/env python3
"""plughost.exe serve under Wine answers the page to a client on the Linux side.

usage: serve_under_wine.py FOLDER COMMAND...   (COMMAND: the Wine runner and plughost.exe)
Starts `COMMAND serve FOLDER`, reads the address it prints (Wine ends lines
with \\r\\n), asks for the page and the session over loopback, and stops it.
"""
import http.client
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

    connection.request("GET", "/api/session", headers={"X-Plughost-Token": "x" * 32})
    refused = connection.getresponse()
    assert refused.status == 403 and refused.read() == b"", refused.status
    print("serve under Wine: page, session and a refused token answered on port %d" % port)
finally:
    os.killpg(server.pid, signal.SIGKILL)
    server.wait()
