#!/usr/bin/env python3
"""A small SFTP v3 server for the hostile cases a real server never shows. It speaks on stdin/stdout, either
over pipes (`fake_sftp_server.py MODE`) or as an sshd's sftp subsystem (`fake_sftp_server.py @FILE`, the
mode then read from FILE when the session starts, so one sshd serves several cases).

Modes:
  silent-init     never answers INIT
  basic           a folder /fake with hostile names and attributes without fields
  statvfs-v1      basic, announcing statvfs@openssh.com "1" (it must not be asked)
  statvfs-short   basic, answering statvfs with a short EXTENDED_REPLY
  statvfs-huge    basic, answering statvfs with a file system whose size overflows 64 bits
  oversize        answers the first request with a packet whose length is far over any limit
  short           answers the first request with a packet shorter than its head
  stall           answers INIT, then reads requests without ever answering
  late-first      answers the first request after 3 s, the others at once
  nosize          basic; /fake/stream is a 50 MiB file whose size is never reported
  understated     basic; /fake/stream reports 3 bytes and then sends 50 MiB
  clean           /fake holds authorized_keys (100 bytes) and id_ed25519 (600000 bytes), whose reads past
                  the first fail
  endless         a READDIR that never ends: every answer brings 100 new names
  deep            every folder holds one folder with a 60000-byte name
  drip            a READDIR that never ends, one name every half second; with @FILE it creates
                  FILE.walking once it has answered the first
  tiny-limits     announces limits@openssh.com with max-read and max-write 1; /fake/big is 4 MiB
  pseudo          /fake/cpuinfo reports size 0 and holds 70000 bytes, as files under /proc do
  short-eof       /fake/stream reports 100000 bytes and answers end of file after 1000
  short-empty     the same, answering an empty DATA after 1000
  huge            /fake/huge reports 2^62 bytes
  byte-fed        feeds every answer to REALPATH, READDIR and READ one byte every 2 s, the rest at once;
                  /fake/big is 4 MiB
  trickle         sends every answer in pieces of 4 KiB, 1 s apart; /fake holds 2000 names in one
                  READDIR answer, /fake/big is 4 MiB
  unused-ids      basic, but never answers OPEN; every 2 s it sends a whole STATUS for an id no request has
  small-disk      /fake/empty (0 bytes), /fake/kib (1 KiB), and /fake/fits and /fake/stream, which report size
                  0 and hold 32 MiB and 64 MiB
  slow-tree       /fake holds folders d0..d7 with one file f each; every OPENDIR is answered after 0.3 s
  stuck-tree      slow-tree, but the OPENDIR of /fake/d3 is never answered
REMOVE and RMDIR are answered OK and logged, one path a line, to FILE.log (with @FILE) and never carried out.
With @FILE holding "MODE TAG", the server also keeps what it has answered in FILE.count-TAG, one "name count"
a line, each count brought up to date before its answer is sent: opendirs (OPENDIR handles), listings
(READDIR answers with names), entries (names in them), reads (DATA answers) and data (bytes in them).
"""
import os
import struct
import sys
import threading
import time

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ = 1, 2, 3, 4, 5
FXP_LSTAT, FXP_FSTAT, FXP_OPENDIR, FXP_READDIR, FXP_REALPATH, FXP_STAT = 7, 8, 11, 12, 16, 17
FXP_REMOVE, FXP_RMDIR = 13, 15
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FXP_EXTENDED, FXP_EXTENDED_REPLY = 200, 201
STREAM_SIZE = 50 << 20
SIZES = {b"/fake/stream": STREAM_SIZE, b"/fake/id_ed25519": 600000, b"/fake/authorized_keys": 100,
         b"/fake/big": 4 << 20}
# Later modes: the size a file reports and the bytes it really holds, by mode and path.
REPORTED = {"pseudo": {b"/fake/cpuinfo": (0, 70000)},
            "short-eof": {b"/fake/stream": (100000, 1000)},
            "short-empty": {b"/fake/stream": (100000, 1000)},
            "huge": {b"/fake/huge": (1 << 62, 1 << 62)},
            "small-disk": {b"/fake/empty": (0, 0), b"/fake/kib": (1024, 1024), b"/fake/fits": (0, 32 << 20),
                           b"/fake/stream": (0, 64 << 20)}}

inp = sys.stdin.buffer
out = sys.stdout.buffer
PACE = None  # (bytes per piece, seconds between pieces) for the answer being sent, or all at once
OUT_LOCK = threading.Lock()  # one packet at a time, whichever thread sends it


def read_exact(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b


def read_packet():
    (n,) = struct.unpack(">I", read_exact(4))
    body = read_exact(n)
    return body[0], body[1:]


def send(ptype, payload):
    data = struct.pack(">IB", len(payload) + 1, ptype) + payload
    piece, gap = PACE or (len(data), 0)
    with OUT_LOCK:
        for i in range(0, len(data), piece):
            if i:
                time.sleep(gap)
            out.write(data[i:i + piece])
            out.flush()


def unused_ids():
    n = 0
    while True:
        time.sleep(2)
        n += 1
        status(0x40000000 + n, 0, "Success")


def s(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg=""):
    send(FXP_STATUS, struct.pack(">II", rid, code) + s(msg) + s(""))


def get_str(data, off):
    (n,) = struct.unpack(">I", data[off:off + 4])
    return data[off + 4:off + 4 + n], off + 4 + n


def dir_attrs():
    return struct.pack(">II", 0x4, 0o040755)


def file_attrs(size):
    return struct.pack(">IQ", 0x1, size)


NO_ATTRS = struct.pack(">I", 0)


def listing(mode, path, serial):
    if mode == "clean":
        return [(b"authorized_keys", file_attrs(100)), (b"id_ed25519", file_attrs(600000))]
    if mode == "endless":
        return [(b"e%d" % (serial * 100 + i), file_attrs(1)) for i in range(100)]
    if mode == "deep":
        return [(b"d" * 60000, dir_attrs())]
    if mode == "drip":
        time.sleep(0.5)
        return [(b"n%d" % serial, file_attrs(1))]
    if mode == "trickle":
        return [(b"t%04d" % i, file_attrs(1)) for i in range(2000)]
    if mode in ("slow-tree", "stuck-tree"):
        if path == b"/fake":
            return [(b"d%d" % i, dir_attrs()) for i in range(8)]
        return [(b"f", file_attrs(1))]
    names = [(b".", dir_attrs()), (b"..", dir_attrs()), (b"../x", file_attrs(3)), (b"a/b", file_attrs(4)),
             (b"noattrs", NO_ATTRS), (b"sub", dir_attrs())]
    if mode == "nosize":
        names.append((b"stream", NO_ATTRS))
    return names


def attrs_of(mode, path):
    if mode == "understated":
        return file_attrs(3)
    if mode == "deep":
        return dir_attrs()
    if mode in ("slow-tree", "stuck-tree"):
        return file_attrs(1) if path.endswith(b"/f") else dir_attrs()
    if mode in ("clean", "tiny-limits", "byte-fed", "trickle"):
        return file_attrs(SIZES[path]) if path in SIZES else dir_attrs()
    if mode in REPORTED:
        sizes = REPORTED[mode]
        return file_attrs(sizes[path][0]) if path in sizes else dir_attrs()
    return NO_ATTRS


class Counts:
    """What this server has answered, kept in a file of the test's when it names one."""

    def __init__(self, path):
        self.path = path
        self.n = {"opendirs": 0, "listings": 0, "entries": 0, "reads": 0, "data": 0}

    def add(self, **more):
        for k, v in more.items():
            self.n[k] += v
        if self.path:
            tmp = "%s.%d" % (self.path, os.getpid())
            with open(tmp, "w") as f:
                f.write("".join("%s %d\n" % kv for kv in self.n.items()))
            os.replace(tmp, self.path)


def main():
    global PACE
    mode = sys.argv[1] if len(sys.argv) > 1 else "basic"
    log = None
    counts = Counts(None)
    if mode.startswith("@"):
        mode_file = mode[1:]
        log = mode_file + ".log"
        with open(mode_file) as f:
            mode, _, tag = f.read().strip().partition(" ")
        if tag:
            counts = Counts("%s.count-%s" % (mode_file, tag))
    t, _ = read_packet()
    if mode == "silent-init":
        while True:
            read_packet()
    exts = b""
    if mode == "statvfs-v1":
        exts = s("statvfs@openssh.com") + s("1")
    elif mode.startswith("statvfs"):
        exts = s("statvfs@openssh.com") + s("2")
    elif mode == "tiny-limits":
        exts = s("limits@openssh.com") + s("1")
    send(FXP_VERSION, struct.pack(">I", 3) + exts)
    if mode == "unused-ids":
        threading.Thread(target=unused_ids, daemon=True).start()
    first = True
    handles = {}  # short handle -> path; a handle never grows with the path
    serial = {}  # handle -> READDIR answers given
    while True:
        t, body = read_packet()
        (rid,) = struct.unpack(">I", body[:4])
        data = body[4:]
        if mode == "stall":
            continue
        if mode == "oversize" and first:
            out.write(struct.pack(">I", 0x7FFFFFF0) + b"\x65" + b"\0" * 64)
            out.flush()
            continue
        if mode == "short" and first:
            out.write(struct.pack(">IB", 1, FXP_STATUS))
            out.flush()
            continue
        if mode == "late-first" and first:
            time.sleep(3)
        first = False
        PACE = None
        if mode == "byte-fed" and t in (FXP_REALPATH, FXP_READDIR, FXP_READ):
            PACE = (1, 2)
        elif mode == "trickle":
            PACE = (4096, 1)
        if t == FXP_REALPATH:
            p, _ = get_str(data, 0)
            name = b"/fake" if p in (b".", b"") else p
            send(FXP_NAME, struct.pack(">II", rid, 1) + s(name) + s(name) + dir_attrs())
        elif t == FXP_OPEN and mode == "unused-ids":
            continue
        elif t in (FXP_OPENDIR, FXP_OPEN):
            p, _ = get_str(data, 0)
            if t == FXP_OPENDIR and mode in ("slow-tree", "stuck-tree"):
                if mode == "stuck-tree" and p == b"/fake/d3":
                    continue
                time.sleep(0.3)
            h = b"H%d" % len(handles)
            handles[h] = p
            if t == FXP_OPENDIR:
                counts.add(opendirs=1)
            send(FXP_HANDLE, struct.pack(">I", rid) + s(h))
        elif t == FXP_READDIR:
            h, _ = get_str(data, 0)
            n = serial.get(h, 0)
            if h not in handles or (n > 0 and mode not in ("endless", "drip")):
                status(rid, 1, "End of file")
                continue
            serial[h] = n + 1
            names = listing(mode, handles[h], n)
            payload = struct.pack(">II", rid, len(names))
            for name, a in names:
                payload += s(name) + s(name) + a
            counts.add(listings=1, entries=len(names))
            send(FXP_NAME, payload)
            if mode == "drip" and n == 0 and log:
                open(log[:-len(".log")] + ".walking", "w").close()
        elif t == FXP_CLOSE:
            h, _ = get_str(data, 0)
            handles.pop(h, None)
            serial.pop(h, None)
            status(rid, 0, "Success")
        elif t in (FXP_LSTAT, FXP_STAT):
            p, _ = get_str(data, 0)
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs_of(mode, p))
        elif t == FXP_FSTAT:
            h, _ = get_str(data, 0)
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs_of(mode, handles.get(h, b"")))
        elif t in (FXP_REMOVE, FXP_RMDIR):
            p, _ = get_str(data, 0)
            if log:
                with open(log, "ab") as f:
                    f.write(p + b"\n")
            status(rid, 0, "Success")
        elif t == FXP_READ:
            h, off = get_str(data, 0)
            offset, length = struct.unpack(">QI", data[off:off + 12])
            path = handles.get(h, b"")
            size = SIZES.get(path, 3)
            if path in REPORTED.get(mode, {}):
                size = REPORTED[mode][path][1]
            if mode == "clean" and path.endswith(b"/id_ed25519") and offset > 0:
                status(rid, 4, "Failure")
            elif offset >= size and mode == "short-empty":
                counts.add(reads=1)
                send(FXP_DATA, struct.pack(">I", rid) + s(b""))
            elif offset >= size:
                status(rid, 1, "End of file")
            else:
                n = min(length, size - offset)
                counts.add(reads=1, data=n)
                send(FXP_DATA, struct.pack(">I", rid) + s(b"x" * n))
        elif t == FXP_EXTENDED:
            name, off = get_str(data, 0)
            if name == b"limits@openssh.com" and mode == "tiny-limits":
                send(FXP_EXTENDED_REPLY, struct.pack(">I", rid) + struct.pack(">4Q", 34000, 1, 1, 0))
            elif name == b"statvfs@openssh.com" and mode == "statvfs-short":
                send(FXP_EXTENDED_REPLY, struct.pack(">I", rid) + b"\0" * 40)
            elif name == b"statvfs@openssh.com":
                vals = [4096, 4, 1 << 63, 10, 1 << 62, 0, 0, 0, 0, 0, 255]
                if mode == "statvfs-v1":
                    vals = [4096, 4096, 100, 10, 10, 0, 0, 0, 0, 0, 255]
                send(FXP_EXTENDED_REPLY, struct.pack(">I", rid) + struct.pack(">11Q", *vals))
            else:
                status(rid, 8, "Unsupported")
        else:
            status(rid, 8, "Unsupported")


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass
