#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A member that speaks only the original family frames and the plain talk, as a program
without talk-relay does: it greets the relay, asks it for the member NAME, asks that
member for a talk, listens on port 4193 for the member's connection and writes LINE on it.

  plain_peer.py RELAY-ADDRESS NAME LINE
Prints "talk stands" once the member connected, and exits 0 after writing the line."""
import socket
import sys
import time


def frame(tag, payload=b""):
    return b"\0" + tag + payload + b"\1"


def frames(conn, buffer):
    """The next (tag, payload), reading as needed."""
    while b"\1" not in buffer[0]:
        data = conn.recv(4096)
        if not data:
            raise SystemExit("the relay closed the connection")
        buffer[0] += data
    body, _, buffer[0] = buffer[0].partition(b"\1")
    body = body[body.index(b"\0") + 1:]
    return body[:9], body[9:]


def main():
    relay, name, line = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    family = socket.create_connection((relay, 4194), timeout=10)
    buffer = [b""]
    tag, _ = frames(family, buffer)
    assert tag == b"#VERSION#"
    family.sendall(frame(b"#DSPNAME#", b"plain") + frame(b"#COMMENT#", b"original talk only") +
                   frame(b"#SETHASH#", b"0123456789abcdef0123456789abcdef"))
    listener = socket.create_server(("0.0.0.0", 4193))
    listener.settimeout(15)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        family.sendall(frame(b"#REQFMLY#"))
        tag, payload = frames(family, buffer)
        while tag != b"#REQFMLY#":
            tag, payload = frames(family, buffer)
        fields = payload.split(b"%%%")
        if fields[0] == name:
            family.sendall(frame(b"#LETSTLK#", fields[2]))
            link, _ = listener.accept()
            print("talk stands", flush=True)
            link.sendall(line)
            time.sleep(2)
            link.close()
            return 0
        time.sleep(0.5)
    raise SystemExit(f"the relay never offered {name.decode()}")


if __name__ == "__main__":
    sys.exit(main())
