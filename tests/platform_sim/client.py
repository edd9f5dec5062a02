"""Starts the platform simulator in a subprocess and talks to its control API.

    with SimProcess() as sim:
        sim.script("/api/agent/heartbeat", status=500, body="down")
        ... run the agent against sim.url ...
        assert sim.requests("/api/agent/heartbeat")

Only the standard library is used here, so scenarios need no aiohttp themselves.
"""

import json
import os
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "sim.py")
PYTHON = "/usr/bin/python3"


class SimError(RuntimeError):
    pass


class SimProcess:
    def __init__(self, host="127.0.0.1", port=0, tls_cert=None, tls_key=None, start_timeout=20.0):
        self.host = host
        self.port = port
        self.tls = (tls_cert, tls_key) if tls_cert else None
        self.start_timeout = start_timeout
        self.proc = None
        self.url = None

    # --- life -------------------------------------------------------------------
    def start(self):
        cmd = [PYTHON, SIM, "--host", self.host, "--port", str(self.port), "--parent-watch"]
        if self.tls:
            cmd += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = [None]

        def read_first():
            line[0] = self.proc.stdout.readline()

        t = threading.Thread(target=read_first, daemon=True)
        t.start()
        t.join(self.start_timeout)
        first = line[0] or ""
        if not first.startswith("listening "):
            self.stop()
            raise SimError(f"simulator did not start (first line {first!r})")
        self.url = first.split(" ", 1)[1].strip()
        return self

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- control API ------------------------------------------------------------
    def call(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:  # busy writing a large answer on a loaded machine
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise SimError(f"{method} {path}: {e.code} {e.read().decode('utf-8', 'replace')}") from None

    def requests(self, path=None):
        q = "" if path is None else "?" + urllib.parse.urlencode({"path": path})
        return self.call("GET", "/_sim/requests" + q)["requests"]

    def reset(self):
        return self.call("POST", "/_sim/reset", {})

    def script(self, path, **answer):
        """Queues an answer for path: status, json | body | size, headers, delay,
        repeat (0 = for ever), method, drop, ws_silent."""
        return self.call("POST", "/_sim/script", {"path": path, **answer})

    def ws_send(self, message=None, raw=None, binary=False, device_id=None):
        payload = {"binary": binary}
        if raw is not None:
            payload["raw"] = raw
        else:
            payload["message"] = message or {}
        if device_id:
            payload["device_id"] = device_id
        return self.call("POST", "/_sim/ws/send", payload)["sent"]

    def ws_clients(self):
        return self.call("GET", "/_sim/ws/clients")["clients"]

    def connections(self):
        return self.call("GET", "/_sim/connections")["connections"]

    def state(self):
        return self.call("GET", "/_sim/state")

    def add_binding(self, **fields):
        return self.call("POST", "/_sim/bindings", fields)

    def revoke(self, device_id):
        return self.call("POST", "/_sim/bindings/revoke", {"device_id": device_id})

    def confirm_pairing(self, pairing_id=None, **fields):
        return self.call("POST", "/_sim/pairing/confirm", {"pairing_id": pairing_id, **fields})

    def expire_pairing(self, pairing_id):
        return self.call("POST", "/_sim/pairing/expire", {"pairing_id": pairing_id})

    def add_job(self, device_id, job_type, payload=None, **fields):
        return self.call("POST", "/_sim/jobs", {"device_id": device_id, "job_type": job_type,
                                                "payload": payload or {}, **fields})

    def add_chat(self, device_id, body, sender_id="support-1"):
        return self.call("POST", "/_sim/chat/messages", {"device_id": device_id, "body": body,
                                                         "sender_id": sender_id})

    def set_manifest(self, **fields):
        return self.call("POST", "/_sim/manifest", fields)


if __name__ == "__main__":
    with SimProcess() as s:
        print(s.url)
        sys.stdin.readline()
