#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Test HTTPS server on 127.0.0.1: one port per certificate given, ephemeral ports.

Usage: https_server.py CERT:KEY [CERT:KEY ...]
Prints "PORTS p1 p2 ..." once listening, then "SNI name" for every handshake.
GET /         -> 200 with "secure page"
GET /big?N    -> 200 with N bytes
GET /to?URL   -> 301 to URL
"""
import http.server
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/to":
            self.send_response(301)
            self.send_header("Location", query)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"x" * int(query) if path == "/big" else b"secure page"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(pair):
    cert, key = pair.split(":")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def sni(sock, name, ctx):
        print("SNI", name, flush=True)

    context.sni_callback = sni
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


ports = [serve(pair) for pair in sys.argv[1:]]
print("PORTS", *ports, flush=True)
sys.stdin.read()  # ends when the test closes our standard input
