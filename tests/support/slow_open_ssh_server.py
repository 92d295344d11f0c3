#!/usr/bin/python3
"""An SSH server that logs USER in with PASSWORD and then answers a session channel open after DELAY
seconds, or never ("never": its transport stops there, as a server that froze right after the login).
A channel it opens takes pty and shell requests, prints "fake$ " and echoes what it gets.

It listens on 127.0.0.1 at a port the system picks and prints that port as its first line; then one line
"open" when an open arrives and, for "never", one line "dropped" once that client has gone away.
  slow_open_ssh_server.py USER PASSWORD DELAY|never
"""
import select
import socket
import sys
import threading
import time

import paramiko

USER, PASSWORD, DELAY = sys.argv[1], sys.argv[2], sys.argv[3]
HOST_KEY = paramiko.ECDSAKey.generate()
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def echo(channel):
    try:
        channel.sendall(b"fake$ ")
        while True:
            data = channel.recv(4096)
            if not data:
                break
            channel.sendall(data)
    except (OSError, EOFError, paramiko.SSHException):
        pass


class Server(paramiko.ServerInterface):
    def __init__(self, sock):
        self.sock = sock

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == USER and password == PASSWORD:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        say("open")
        if kind != "session":
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        if DELAY == "never":
            # This runs on the transport's own thread, so nothing more is read or answered on this
            # connection; only the client's hang-up is watched for.
            watch = select.poll()
            watch.register(self.sock, select.POLLRDHUP)
            watch.poll()
            say("dropped")
            return paramiko.OPEN_FAILED_CONNECT_FAILED
        time.sleep(float(DELAY))
        return paramiko.OPEN_SUCCEEDED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        return True

    def check_channel_shell_request(self, channel):
        threading.Thread(target=echo, args=(channel,), daemon=True).start()
        return True


def serve(conn):
    try:
        transport = paramiko.Transport(conn)
        transport.add_server_key(HOST_KEY)
        transport.start_server(server=Server(conn))
    except (OSError, EOFError, paramiko.SSHException):
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say(str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
