#!/usr/bin/env python3
"""A loopback HTTPS update server for the window's update test.

    python3 update_server.py --dir DIR

Makes a throw-away CA and a 127.0.0.1 certificate in DIR (as fake_sync.py does), listens on 127.0.0.1 and
prints one line "listening on PORT ca DIR/ca.pem". Serves DIR/manifest.json at /api/update/manifest (read
at every request, so the test swaps it between steps; 404 while it is missing) and DIR/dl/NAME at /dl/NAME
with its length. /stall/NAME declares a length, sends 1000 bytes and then nothing until the client goes.
Every request path is appended to DIR/requests.log. Stops on SIGTERM.
"""

import argparse
import http.server
import os
import signal
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fake_sync import make_certs  # noqa: E402

ROOT = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = None
        if self.path.startswith("/stall/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            try:
                self.wfile.write(b"#" * 1000)
                self.wfile.flush()
                # Nothing more; a closed connection shows up as an empty read.
                self.connection.settimeout(600)
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path == "/api/update/manifest":
            name, ctype = os.path.join(ROOT, "manifest.json"), "application/json"
        elif self.path.startswith("/dl/") and "/" not in self.path[4:] and self.path[4:] not in ("", ".", ".."):
            name, ctype = os.path.join(ROOT, "dl", self.path[4:]), "application/octet-stream"
        if not name or not os.path.isfile(name):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(name, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            while chunk := f.read(1 << 16):
                self.wfile.write(chunk)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    ROOT = os.path.abspath(args.dir)
    os.makedirs(os.path.join(ROOT, "dl"), exist_ok=True)
    ca, cert, key = make_certs(ROOT)
    srv = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    print("listening on %d ca %s" % (srv.server_address[1], ca), flush=True)
    srv.serve_forever()
    srv.server_close()


if __name__ == "__main__":
    main()
