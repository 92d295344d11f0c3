#!/usr/bin/env python3
"""A loopback HTTPS stand-in for the sync service, for tests only.

    python3 fake_sync.py --dir DIR [--port N] [--date-shift SECONDS | --no-date]

--date-shift dates every reply's Date header that many seconds off the real clock (a service, or as the
client sees it a device, whose clock is wrong); --no-date sends replies without a Date header.

Makes a throw-away CA and a server certificate for 127.0.0.1/localhost in DIR (openssl CLI), listens on
127.0.0.1 and prints one line "listening on PORT ca DIR/ca.pem". Stops on SIGTERM/SIGINT.

Service API (the shapes the client expects): /api/health, /api/auth/captcha, /api/auth/code/send,
/api/auth/register, /api/auth/login, /api/me, /api/devices/<key>, /api/vault, /api/vault/version,
/api/auth/recover/verify, /api/recover/vault, /api/recover/verifier, /api/update/check.
Refusals are {"error": CODE, "message": TEXT} with a fitting status.

Test controls, JSON in and out, under /_fake/ (never logged):
  POST /_fake/script   {"method","path", "status"?, "body"?, "raw"?, "headers"?, "delay_ms"?, "pass"?, "hold"?}
                       queues a canned answer for the next matching request (one use each). With
                       "pass": true the request is delayed by delay_ms and then served normally, its
                       answer held back a further delay_after_ms (a push stored but never answered);
                       with "hold": NAME it also waits (at most 60 s) until that name is released.
  POST /_fake/script/clear    drops every queued answer
  POST /_fake/release  {"name"} lets the requests held under that name go on
  GET  /_fake/log      every /api/ request so far: {method, path, query, authorization, fp,
                       content_type, body}; POST /_fake/log/clear empties it
  POST /_fake/account  {"email","verifier"} creates an account without e-mail code
  POST /_fake/session  {"email","device_key","device_name","fingerprint"} binds a device, returns {"token"}
  GET  /_fake/vault?email=E   {"vault_blob","updated_at","version"} or null
  POST /_fake/vault    {"email","vault_blob","updated_at"?} stores a cloud copy as another device would
  POST /_fake/vault/delete    {"email"} the account has no cloud copy any more
  POST /_fake/config   {"cooldown_ms"?, "code_ttl_ms"?, "device_limit"?, "captcha_required"?, "update"?: {...}}
  POST /_fake/expire_codes    every issued e-mail code expires
  POST /_fake/revoke   {"token"} the token is no longer accepted
  GET  /_fake/state    accounts with devices (no secrets hidden: it is a test fake)

Semantics worth knowing: a captcha id is used up by the first code request that names it, whatever
the answer (a second request with it gets CAPTCHA_EXPIRED); with "captcha_required" a code request
without one gets CAPTCHA_INVALID. A session token is bound to one device; vault requests whose X-Device-FP differs
from the fingerprint recorded at sign-in get FINGERPRINT_MISMATCH; PUT /api/vault is VAULT_STALE when the
cloud copy changed since this session last pulled or pushed; vault requests of one account that overlap in
time get CONCURRENT_SYNC; a token the service does not know gets BAD_TOKEN.
"""

import argparse
import http.server
import json
import os
import secrets
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid


def make_certs(d):
    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, pem = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "server.ext")
    q = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Corvane test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"], **q)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **q)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", pem, "-days", "2", "-extfile", ext], **q)
    return ca_pem, pem, key


def now_ms():
    return int(time.time() * 1000)


def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ms / 1000))


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


class Service:
    def __init__(self):
        self.mu = threading.RLock()
        self.accounts = {}      # email -> {verifier, devices: {key: {...}}, vault: {...} | None}
        self.sessions = {}      # token -> {email, device_key, seen_version}
        self.recovery = {}      # token -> email
        self.codes = {}         # (email, purpose) -> {code, expires, sent}
        self.captchas = {}      # id -> tile_x
        self.script = []
        self.log = []
        self.in_flight = {}     # email -> count of vault requests being served
        self.holds = {}         # name -> threading.Event, set when released
        self.config = {"cooldown_ms": 60000, "code_ttl_ms": 300000, "device_limit": 5, "captcha_required": False,
                       "update": {"latest_version": "0.1.2", "has_update": False, "download_url": "",
                                  "release_notes": "", "force_update": False}}

    # ---- helpers ----
    def hold(self, name):
        with self.mu:
            return self.holds.setdefault(name, threading.Event())

    def account(self, email):
        a = self.accounts.get(email)
        if a is None:
            raise Refusal(404, "NOT_FOUND", "账号不存在")
        return a

    def device_list(self, a, current_key):
        return [{"device_key": k, "device_name": d["name"], "last_seen_at": iso(d["last_seen"]),
                 "current": k == current_key} for k, d in a["devices"].items()]

    def bind_device(self, email, key, name, fp):
        a = self.account(email)
        if key not in a["devices"] and len(a["devices"]) >= self.config["device_limit"]:
            raise Refusal(403, "DEVICE_LIMIT", "设备数量已达上限")
        a["devices"][key] = {"name": name, "fingerprint": fp, "last_seen": now_ms()}
        token = "s_" + secrets.token_hex(24)
        self.sessions[token] = {"email": email, "device_key": key, "seen_version": None}
        return token, {"token": token, "device_count": len(a["devices"]),
                       "devices": self.device_list(a, key)}

    def take_code(self, email, purpose, code):
        c = self.codes.get((email, purpose))
        if c is None or c["code"] != code or now_ms() > c["expires"]:
            raise Refusal(400, "CODE_INVALID", "验证码错误或已过期")
        del self.codes[(email, purpose)]

    def session(self, auth):
        tok = auth[7:] if auth.startswith("Bearer ") else None
        s = self.sessions.get(tok) if tok else None
        if s is None or s["email"] not in self.accounts or \
                s["device_key"] not in self.accounts[s["email"]]["devices"]:
            raise Refusal(401, "BAD_TOKEN", "登录已失效，请重新登录")
        self.accounts[s["email"]]["devices"][s["device_key"]]["last_seen"] = now_ms()
        return s

    def recovery_email(self, auth):
        tok = auth[7:] if auth.startswith("Bearer ") else None
        email = self.recovery.get(tok) if tok else None
        if email is None or email not in self.accounts:
            raise Refusal(401, "BAD_TOKEN", "找回凭证无效")
        return email

    def check_fp(self, s, fp):
        dev = self.accounts[s["email"]]["devices"][s["device_key"]]
        if fp is not None and dev["fingerprint"] and fp != dev["fingerprint"]:
            raise Refusal(403, "FINGERPRINT_MISMATCH", "设备指纹不匹配，请重新登录")

    # ---- the API ----
    def handle(self, method, path, query, auth, fp, body):
        if method == "GET" and path == "/api/health":
            return 200, {"status": "ok", "server_time": iso(now_ms())}
        if method == "GET" and path == "/api/update/check":
            return 200, dict(self.config["update"])
        if method == "GET" and path == "/api/auth/captcha":
            cid = str(uuid.uuid4())
            x = secrets.randbelow(200) + 40
            self.captchas[cid] = x
            pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
            return 200, {"captcha_id": cid, "master_image": "data:image/png;base64," + pixel,
                         "tile_image": "data:image/png;base64," + pixel, "tile_x": x, "tile_y": 40,
                         "tile_width": 60, "tile_height": 60}
        if method == "POST" and path == "/api/auth/code/send":
            email, purpose = str(body.get("email", "")), body.get("purpose")
            cid = body.get("captcha_id", "")
            if not cid and self.config["captcha_required"]:
                raise Refusal(400, "CAPTCHA_INVALID", "请先完成滑块验证")
            if cid:
                tx = self.captchas.pop(cid, None)
                if tx is None:
                    raise Refusal(400, "CAPTCHA_EXPIRED", "验证码已过期，请刷新")
                if abs(int(body.get("x", 0)) - tx) > 8:
                    raise Refusal(400, "CAPTCHA_INVALID", "滑块验证失败")
            if "@" not in email:
                raise Refusal(400, "BAD_REQUEST", "邮箱格式错误")
            if purpose == "register" and email in self.accounts:
                raise Refusal(409, "EMAIL_TAKEN", "该邮箱已注册")
            if purpose == "recover" and email not in self.accounts:
                raise Refusal(404, "NOT_FOUND", "账号不存在")
            if purpose not in ("register", "recover"):
                raise Refusal(400, "BAD_REQUEST", "无效的验证码用途")
            old = self.codes.get((email, purpose))
            if old and now_ms() - old["sent"] < self.config["cooldown_ms"]:
                raise Refusal(429, "CODE_COOLDOWN", "发送过于频繁，请稍后再试")
            code = "%06d" % secrets.randbelow(1000000)
            self.codes[(email, purpose)] = {"code": code, "sent": now_ms(),
                                            "expires": now_ms() + self.config["code_ttl_ms"]}
            return 200, {"expires_in": self.config["code_ttl_ms"] // 1000, "dev_code": code}
        if method == "POST" and path == "/api/auth/register":
            email = body["email"]
            if email in self.accounts:
                raise Refusal(409, "EMAIL_TAKEN", "该邮箱已注册")
            self.take_code(email, "register", body["email_code"])
            self.accounts[email] = {"verifier": body["verifier"], "devices": {}, "vault": None}
            _, reply = self.bind_device(email, body["device_key"], body["device"], body["fingerprint"])
            return 200, reply
        if method == "POST" and path == "/api/auth/login":
            a = self.accounts.get(body["email"])
            if a is None or not secrets.compare_digest(a["verifier"], body["verifier"]):
                raise Refusal(401, "INVALID_CREDENTIALS", "邮箱或主密码错误")
            _, reply = self.bind_device(body["email"], body["device_key"], body["device"], body["fingerprint"])
            return 200, reply
        if method == "GET" and path == "/api/me":
            s = self.session(auth)
            a = self.accounts[s["email"]]
            return 200, {"email": s["email"], "device_count": len(a["devices"]),
                         "devices": self.device_list(a, s["device_key"])}
        if method == "DELETE" and path.startswith("/api/devices/"):
            s = self.session(auth)
            key = urllib.parse.unquote(path[len("/api/devices/"):])
            a = self.accounts[s["email"]]
            if key not in a["devices"]:
                raise Refusal(404, "NOT_FOUND", "设备不存在")
            del a["devices"][key]
            for t in [t for t, v in self.sessions.items() if v["email"] == s["email"] and v["device_key"] == key]:
                del self.sessions[t]
            return 200, {"ok": True}
        if path in ("/api/vault", "/api/vault/version"):
            s = self.session(auth)
            self.check_fp(s, fp)
            a = self.accounts[s["email"]]
            v = a["vault"]
            if method == "GET" and path == "/api/vault/version":
                if v is None:
                    raise Refusal(404, "NO_VAULT", "云端暂无数据")
                return 200, {"updated_at": v["updated_at"]}
            if method == "GET":
                if v is None:
                    raise Refusal(404, "NO_VAULT", "云端暂无数据")
                s["seen_version"] = v["version"]
                return 200, {"vault_blob": v["blob"], "updated_at": v["updated_at"]}
            if method == "PUT":
                blob, upd = body.get("vault_blob"), body.get("updated_at")
                if not isinstance(blob, str) or not isinstance(upd, int) or isinstance(upd, bool) or upd < 0:
                    raise Refusal(400, "BAD_REQUEST", "请求格式错误")
                if v is not None and s["seen_version"] != v["version"]:
                    raise Refusal(409, "VAULT_STALE", "云端数据已更新，请先同步")
                version = (v["version"] if v else 0) + 1
                a["vault"] = {"blob": blob, "updated_at": upd, "version": version}
                s["seen_version"] = version
                return 200, {"ok": True, "updated_at": upd}
        if method == "POST" and path == "/api/auth/recover/verify":
            email = body["email"]
            self.account(email)
            self.take_code(email, "recover", body["code"])
            tok = "r_" + secrets.token_hex(24)
            self.recovery[tok] = email
            return 200, {"token": tok, "email": email}
        if path == "/api/recover/vault":
            email = self.recovery_email(auth)
            a = self.accounts[email]
            if method == "GET":
                if a["vault"] is None:
                    raise Refusal(404, "NO_VAULT", "云端暂无数据")
                return 200, {"vault_blob": a["vault"]["blob"], "updated_at": a["vault"]["updated_at"]}
            if method == "PUT":
                version = (a["vault"]["version"] if a["vault"] else 0) + 1
                a["vault"] = {"blob": body["vault_blob"], "updated_at": body["updated_at"], "version": version}
                return 200, {"ok": True}
            if method == "DELETE":
                a["vault"] = None
                return 200, {"ok": True}
        if method == "PUT" and path == "/api/recover/verifier":
            email = self.recovery_email(auth)
            self.accounts[email]["verifier"] = body["verifier"]
            for t in [t for t, v in self.sessions.items() if v["email"] == email]:
                del self.sessions[t]
            return 200, {"ok": True}
        raise Refusal(404, "NOT_FOUND", "接口不存在")

    def control(self, method, path, query, body):
        if path == "/_fake/script" and method == "POST":
            self.script.append(body)
            return {}
        if path == "/_fake/script/clear":
            self.script.clear()
            return {}
        if path == "/_fake/release":
            self.hold(body["name"]).set()
            return {}
        if path == "/_fake/vault/delete":
            self.accounts[body["email"]]["vault"] = None
            return {}
        if path == "/_fake/log" and method == "GET":
            return list(self.log)
        if path == "/_fake/log/clear":
            self.log.clear()
            return {}
        if path == "/_fake/account":
            self.accounts[body["email"]] = {"verifier": body["verifier"], "devices": {}, "vault": None}
            return {}
        if path == "/_fake/session":
            tok, _ = self.bind_device(body["email"], body["device_key"], body.get("device_name", "dev"),
                                      body.get("fingerprint", ""))
            return {"token": tok}
        if path == "/_fake/vault" and method == "GET":
            a = self.accounts.get(query.get("email", [""])[0])
            v = a and a["vault"]
            return {"vault_blob": v["blob"], "updated_at": v["updated_at"], "version": v["version"]} if v else None
        if path == "/_fake/vault":
            a = self.accounts[body["email"]]
            version = (a["vault"]["version"] if a["vault"] else 0) + 1
            a["vault"] = {"blob": body["vault_blob"], "updated_at": body.get("updated_at", now_ms()),
                          "version": version}
            return {"version": version}
        if path == "/_fake/config":
            self.config.update(body)
            return dict(self.config)
        if path == "/_fake/expire_codes":
            for c in self.codes.values():
                c["expires"] = 0
            return {}
        if path == "/_fake/revoke":
            self.sessions.pop(body["token"], None)
            return {}
        if path == "/_fake/state":
            return {e: {"verifier": a["verifier"], "devices": a["devices"],
                        "has_vault": a["vault"] is not None} for e, a in self.accounts.items()}
        raise Refusal(404, "NOT_FOUND", "no such control")


SERVICE = Service()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-sync"

    date_shift = 0      # seconds; set from --date-shift
    send_date = True    # cleared by --no-date

    def log_message(self, *args):
        pass

    def send_response(self, code, message=None):
        self.log_request(code)
        self.send_response_only(code, message)
        self.send_header("Server", self.version_string())
        if self.send_date:
            self.send_header("Date", self.date_time_string(time.time() + self.date_shift))

    def send(self, status, payload=None, raw=None, headers=None):
        data = raw.encode() if raw is not None else (b"" if payload is None else json.dumps(payload).encode())
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if raw is None and payload is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        if path.startswith("/_fake/"):
            try:
                with SERVICE.mu:
                    result = SERVICE.control(self.command, path, query, body or {})
                return self.send(200, raw=json.dumps(result), headers={"Content-Type": "application/json"})
            except (Refusal, KeyError) as e:
                return self.send(400, {"error": "BAD_REQUEST", "message": str(e)})
        auth = self.headers.get("Authorization") or ""
        fp = self.headers.get("X-Device-FP")
        with SERVICE.mu:
            SERVICE.log.append({"method": self.command, "path": path, "query": url.query,
                                "authorization": auth, "fp": fp,
                                "content_type": self.headers.get("Content-Type"), "body": (body if body is not None else raw) if raw else None,
                                "at": now_ms()})
            canned = None
            for i, s in enumerate(SERVICE.script):
                if s.get("method", self.command) == self.command and s.get("path") == path:
                    canned = SERVICE.script.pop(i)
                    break
        if canned and not canned.get("pass"):
            time.sleep(canned.get("delay_ms", 0) / 1000)
            return self.send(canned.get("status", 200), canned.get("body"), canned.get("raw"), canned.get("headers"))
        vault_req = path in ("/api/vault", "/api/vault/version")
        email = None
        try:
            if body is None or not isinstance(body, dict):
                raise Refusal(400, "BAD_REQUEST", "请求格式错误")
            if vault_req:
                # Overlapping vault requests of one account: the second is refused, as the service does.
                with SERVICE.mu:
                    email = SERVICE.session(auth)["email"]
                    if SERVICE.in_flight.get(email):
                        email = None
                        raise Refusal(409, "CONCURRENT_SYNC", "其他设备正在同步，请稍后再试")
                    SERVICE.in_flight[email] = 1
            if canned and canned.get("pass"):
                time.sleep(canned.get("delay_ms", 0) / 1000)  # inside the in-flight window
                if canned.get("hold"):
                    SERVICE.hold(canned["hold"]).wait(60)
            with SERVICE.mu:
                status, payload = SERVICE.handle(self.command, path, query, auth, fp, body)
            if canned and canned.get("pass"):
                time.sleep(canned.get("delay_after_ms", 0) / 1000)  # served, but the answer comes late or never
            self.send(status, payload)
        except Refusal as r:
            self.send(r.status, {"error": r.code, "message": r.message})
        except (KeyError, TypeError, ValueError):
            self.send(400, {"error": "BAD_REQUEST", "message": "请求格式错误"})
        finally:
            if email:
                with SERVICE.mu:
                    SERVICE.in_flight.pop(email, None)

    do_GET = do_POST = do_PUT = do_DELETE = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--date-shift", type=int, default=0)
    ap.add_argument("--no-date", action="store_true")
    args = ap.parse_args()
    Handler.date_shift = args.date_shift
    Handler.send_date = not args.no_date
    os.makedirs(args.dir, exist_ok=True)
    ca, cert, key = make_certs(args.dir)
    srv = Server(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    print("listening on %d ca %s" % (srv.server_address[1], ca), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    srv.server_close()


if __name__ == "__main__":
    main()
