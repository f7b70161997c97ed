#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A stranger on a mascot's home network: dials ADDRESS at the talk port 4193 again and
again until something takes the connection (for up to 60 s), sends BYTES (hex, none when
empty) and reads until the other side closes, for up to 15 s.

  stranger.py ADDRESS BYTES
Prints "connected", then "closed SECONDS RECEIVED" (seconds from the connection to its
end of file or reset, and the bytes it received); exits 1 when it never connected or the
connection was still open after 15 s."""
import socket
import sys
import time


def main():
    address, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    deadline = time.monotonic() + 60
    while True:
        try:
            conn = socket.create_connection((address, 4193), timeout=1)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("nothing took the connection")
            time.sleep(0.02)
    connected = time.monotonic()
    print("connected", flush=True)
    if data:
        conn.sendall(data)
    received = b""
    try:
        while True:
            conn.settimeout(max(0.1, connected + 15 - time.monotonic()))
            chunk = conn.recv(4096)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise SystemExit("the connection is still open after 15 s")
    print(f"closed {time.monotonic() - connected:.1f} {len(received)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
