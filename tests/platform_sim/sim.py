#!/usr/bin/python3
"""Platform simulator: the agent HTTP API, the agent WebSocket and the public
endpoints, with a control API under /_sim/ for tests.

Run:  /usr/bin/python3 tests/platform_sim/sim.py --port 0 [--host 127.0.0.1]
      [--tls-cert cert.pem --tls-key key.pem]
The first line on standard output is "listening <base url>" once the socket is
bound (with --port 0 the system picks a free port).
"""

import argparse
import asyncio
import base64
import json
import secrets
import signal
import ssl
import sys
import time
from datetime import datetime, timedelta, timezone

from aiohttp import WSMsgType, web

sys.path.insert(0, __import__("os").path.dirname(__file__))
import sim_files  # noqa: E402  (downloads; a module of its own)
import sim_rustdesk  # noqa: E402  (allocate-rd-id and the remote-desktop controls)

AGENT_LATEST = "0.8.87"
RD_KEY = base64.b64encode(bytes(range(32))).decode()
ALLOWED_JOB_STATUSES = {"running", "done", "failed"}


def rfc3339(ts):
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def new_id(prefix):
    return f"{prefix}-{secrets.token_hex(6)}"


class State:
    def __init__(self):
        self.reset()

    def reset(self):
        self.requests = []
        self.scripts = []  # dicts: path, method, status, json/body/size, headers, delay, repeat, drop, ws_silent
        self.bindings = {}  # device_id -> binding
        self.pairings = {}  # pairing_id -> pairing
        self.jobs = {}  # job_id -> job (with device_id)
        self.job_updates = []
        self.log_uploads = []
        self.conversations = {}  # device_id -> conversation
        self.messages = []  # all chat messages
        self.rd_ids = {}  # device_id -> rustdesk id
        self.rd_sessions_ended = []
        self.ws_clients = []  # records of every socket (open and closed)
        self.connections = 0
        self.manifest = {
            "version": AGENT_LATEST,
            "download_url": "/api/public/agent-download",
            "file_url": "/downloads/orvid-agent.exe",
            "sha256": "0" * 64,
            "notes": "simulated release",
            "rollout_window_sec": 0,
        }
        self.rustdesk_config = {
            "host": "127.0.0.1",
            "relay": "127.0.0.1:21117",
            "key": RD_KEY,
            "download_url": "/downloads/rustdesk.exe",
            "portable_zip_url": "/downloads/rustdesk-portable.zip",
        }

    # --- bindings -------------------------------------------------------------
    def add_binding(self, device_id=None, device_token=None, fingerprint="", user_type="client",
                    email="client@example.test"):
        device_id = device_id or new_id("dev")
        b = {
            "device_id": device_id,
            "device_token": device_token or secrets.token_hex(16),
            "fingerprint": fingerprint,
            "user_type": user_type,
            "email": email,
            "revoked": False,
        }
        self.bindings[device_id] = b
        return b

    def binding_by_token(self, token):
        for b in self.bindings.values():
            if token and b["device_token"] == token:
                return b
        return None

    def take_script(self, method, path):
        for s in self.scripts:
            if s["path"] != path:
                continue
            if s.get("method") and s["method"].upper() != method:
                continue
            if s["repeat"] > 0:
                s["repeat"] -= 1
                if s["repeat"] == 0:
                    self.scripts.remove(s)
            return s
        return None


def compact(obj):
    # written without blanks, as the platform does: the agent searches error
    # texts for "error":"unauthorized" literally
    return json.dumps(obj, separators=(",", ":"))


def json_response(obj, status=200):
    return web.json_response(obj, status=status, dumps=compact)


def json_error(status, text):
    return json_response({"error": text}, status=status)


def fingerprint_of(body):
    inv = body.get("inventory") if isinstance(body.get("inventory"), dict) else {}
    fp = body.get("hardware_fingerprint")
    if isinstance(fp, str) and fp:
        return fp
    hid = inv.get("host_id")
    return hid if isinstance(hid, str) else ""


class Sim:
    def __init__(self):
        self.state = State()
        self.base_url = ""
        self.app = web.Application(middlewares=[self.record_and_script], client_max_size=64 << 20)
        r = self.app.router
        a = "/api/agent"
        r.add_post(a + "/device/resume", self.device_resume)
        r.add_post(a + "/pairing/start", self.pairing_start)
        r.add_post(a + "/pairing/poll", self.pairing_poll)
        r.add_post(a + "/heartbeat", self.heartbeat)
        sim_rustdesk.install(self, r)  # allocate-rd-id and the remote-desktop controls
        r.add_post(a + "/rd-sessions/{sid}/end", self.rd_session_end)
        r.add_get(a + "/jobs", self.list_jobs)
        r.add_post(a + "/jobs/{jid}", self.update_job)
        r.add_post(a + "/log-sync", self.log_sync)
        r.add_get(a + "/chat/conversation", self.chat_conversation)
        r.add_get(a + "/chat/messages", self.chat_list)
        r.add_post(a + "/chat/messages", self.chat_post)
        r.add_get("/api/public/rustdesk-config", self.public_rustdesk_config)
        r.add_get("/api/public/agent-manifest", self.public_manifest)
        r.add_get("/ws/agent", self.ws_agent)
        r.add_get("/_sim/requests", self.ctl_requests)
        r.add_post("/_sim/reset", self.ctl_reset)
        r.add_post("/_sim/script", self.ctl_script)
        r.add_post("/_sim/ws/send", self.ctl_ws_send)
        r.add_get("/_sim/ws/clients", self.ctl_ws_clients)
        r.add_get("/_sim/connections", self.ctl_connections)
        r.add_get("/_sim/state", self.ctl_state)
        r.add_post("/_sim/bindings", self.ctl_add_binding)
        r.add_post("/_sim/bindings/revoke", self.ctl_revoke_binding)
        r.add_post("/_sim/pairing/confirm", self.ctl_confirm_pairing)
        r.add_post("/_sim/pairing/expire", self.ctl_expire_pairing)
        r.add_post("/_sim/jobs", self.ctl_add_job)
        r.add_post("/_sim/jobs/requeue", self.ctl_requeue_job)
        r.add_post("/_sim/chat/messages", self.ctl_add_chat)
        r.add_post("/_sim/manifest", self.ctl_manifest)
        self.files = sim_files.Files()
        self.files.install(r)
        # anything else is recorded too and answered 404
        r.add_route("*", "/{tail:.*}", self.not_found)

    # --- recording and scripted answers ---------------------------------------
    @web.middleware
    async def record_and_script(self, request, handler):
        if request.path.startswith("/_sim/"):
            return await handler(request)
        raw = await request.read()
        try:
            body_json = json.loads(raw) if raw else None
        except ValueError:
            body_json = None
        request["raw_body"] = raw
        request["json_body"] = body_json
        self.state.requests.append({
            "method": request.method,
            "path": request.path,
            "raw_path": request.raw_path,
            "query": request.query_string,
            "headers": {k: v for k, v in request.headers.items()},
            "json": body_json,
            "body": raw.decode("utf-8", "replace"),
            "time": time.time(),
            "conn": id(request.transport),
        })
        script = self.state.take_script(request.method, request.path)
        if script is None:
            return await handler(request)
        if script.get("delay"):
            await asyncio.sleep(float(script["delay"]))
        if script.get("drop"):
            if request.transport is not None:
                request.transport.abort()
            raise asyncio.CancelledError()
        if request.path == "/ws/agent" and script.get("ws_silent"):
            request["ws_silent"] = True
            return await handler(request)
        return self.scripted_response(script)

    def scripted_response(self, s):
        status = int(s.get("status", 200))
        headers = dict(s.get("headers") or {})
        if "size" in s:
            body = b"x" * int(s["size"])
            headers.setdefault("Content-Type", "application/octet-stream")
        elif "body_b64" in s:
            body = base64.b64decode(s["body_b64"])
        elif "body" in s:
            body = s["body"].encode()
            headers.setdefault("Content-Type", "text/plain")
        elif "json" in s:
            body = compact(s["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        else:
            body = b""
        resp = web.Response(status=status, body=body, headers=headers)
        if s.get("chunked"):
            resp.enable_chunked_encoding()
        return resp

    def body(self, request):
        j = request.get("json_body")
        return j if isinstance(j, dict) else None

    def device_of(self, request, need_id):
        """The binding for the device headers, or an error answer."""
        b = self.state.binding_by_token(request.headers.get("X-Device-Token", ""))
        if b is None:
            return None, json_error(401, "unauthorized")
        if b["revoked"]:
            return None, json_error(403, "device disabled")
        if need_id and request.headers.get("X-Device-ID", "") != b["device_id"]:
            return None, json_error(403, "device mismatch")
        return b, None

    # --- pairing and resume ---------------------------------------------------
    async def device_resume(self, request):
        body = self.body(request)
        if body is None:
            return json_error(400, "invalid json")
        fp = fingerprint_of(body)
        for b in self.state.bindings.values():
            if fp and b["fingerprint"] == fp and not b["revoked"]:
                return json_response({"device_id": b["device_id"], "device_token": b["device_token"],
                                          "user_type": b["user_type"], "reused": True})
        return json_error(404, "device not found")

    async def pairing_start(self, request):
        body = self.body(request)
        if body is None:
            return json_error(400, "invalid json")
        pid = new_id("pair")
        p = {
            "pairing_id": pid,
            "pairing_secret": secrets.token_hex(16),
            "bind_url": f"{self.base_url}/cabinet/bind/{pid}",
            "expires": time.time() + 600,
            "confirmed": None,
            "fingerprint": fingerprint_of(body),
            "hostname": body.get("hostname", ""),
        }
        self.state.pairings[pid] = p
        return json_response({"pairing_id": pid, "pairing_secret": p["pairing_secret"],
                                  "bind_url": p["bind_url"], "expires_at": rfc3339(p["expires"])})

    async def pairing_poll(self, request):
        body = self.body(request)
        if body is None:
            return json_error(400, "invalid json")
        p = self.state.pairings.get(body.get("pairing_id", ""))
        if p is None:
            return json_error(404, "pairing not found")
        if body.get("pairing_secret") != p["pairing_secret"]:
            return json_error(403, "invalid pairing secret")
        if p["confirmed"] is None:
            if time.time() > p["expires"]:
                return json_error(410, "expired")
            return json_response({"status": "pending"}, status=202)
        b = p["confirmed"]
        email = b["email"]
        masked = email[0] + "***" + email[email.index("@"):] if "@" in email else "***"
        return json_response({"device_id": b["device_id"], "device_token": b["device_token"],
                                  "user_type": b["user_type"], "owner_email_masked": masked})

    # --- device endpoints -----------------------------------------------------
    async def heartbeat(self, request):
        b, err = self.device_of(request, need_id=False)
        if err is not None:
            return err
        body = self.body(request) or {}
        b["last_heartbeat"] = body
        jobs = [self.job_wire(j) for j in self.state.jobs.values()
                if j["device_id"] == b["device_id"] and j["status"] in ("queued", "pending")]
        return json_response({
            "status": "ok",
            "jobs": jobs,
            "wallet": {
                "balance_bun": "125.50",
                "rate_bun_per_min": "1.00",
                "billing_active": True,
                "limit_hit": False,
                "balance_display": "bun",
                "tariff_active": True,
                "billing_source": "personal",
                "balance_minutes": 125,
                "org_name": "Simulated Org",
            },
            "agent_latest": self.state.manifest["version"],
            "agent_sha256": self.state.manifest["sha256"],
            "agent_file_url": self.state.manifest["file_url"],
            "rollout_window_sec": self.state.manifest["rollout_window_sec"],
            "update_after_sec": 0,
            "org_name": "Simulated Org",
            "org_status": "active",
        })

    async def rd_session_end(self, request):
        b, err = self.device_of(request, need_id=False)
        if err is not None:
            return err
        self.state.rd_sessions_ended.append(request.match_info["sid"])
        return json_response({"status": "ended"})

    def job_wire(self, j):
        return {k: j[k] for k in ("id", "device_id", "job_type", "payload", "status", "created_at")}

    async def list_jobs(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        jobs = [self.job_wire(j) for j in self.state.jobs.values()
                if j["device_id"] == b["device_id"] and j["status"] in ("queued", "pending")]
        return json_response({"jobs": jobs})

    async def update_job(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        body = self.body(request)
        if body is None:
            return json_error(400, "invalid json")
        jid = request.match_info["jid"]
        j = self.state.jobs.get(jid)
        if j is None or j["device_id"] != b["device_id"]:
            return json_error(404, "job not found")
        status = body.get("status")
        if status not in ALLOWED_JOB_STATUSES:
            return json_error(400, "invalid status")
        j["status"] = status
        j["result"] = body.get("result")
        j["error_text"] = body.get("error_text", "")
        self.state.job_updates.append({"job_id": jid, **body})
        return json_response({"ok": True})

    async def log_sync(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        body = self.body(request)
        if body is None:
            return json_error(400, "invalid json")
        self.state.log_uploads.append(body)
        return json_response({"ok": True, "stored": len(request["raw_body"])})

    # --- chat -----------------------------------------------------------------
    def conversation(self, b):
        c = self.state.conversations.get(b["device_id"])
        if c is None:
            c = {"conversation_id": new_id("conv"), "client_user_id": new_id("user"), "device_id": b["device_id"]}
            self.state.conversations[b["device_id"]] = c
        return c

    async def chat_conversation(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        c = self.conversation(b)
        return json_response({"conversation_id": c["conversation_id"], "client_user_id": c["client_user_id"]})

    async def chat_list(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        c = self.conversation(b)
        cid = request.query.get("conversation_id") or c["conversation_id"]
        if cid != c["conversation_id"]:
            return json_error(404, "conversation not found")
        return json_response({"messages": [m for m in self.state.messages if m["conversation_id"] == cid]})

    async def chat_post(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        body = self.body(request)
        if body is None:
            return json_error(400, "invalid json")
        text = body.get("body")
        if not isinstance(text, str) or not text.strip():
            return json_error(400, "empty message")
        c = self.conversation(b)
        cid = body.get("conversation_id") or c["conversation_id"]
        if cid != c["conversation_id"]:
            return json_error(404, "conversation not found")
        m = {"id": new_id("msg"), "conversation_id": cid, "sender_id": c["client_user_id"],
             "body": text, "created_at": rfc3339(time.time())}
        self.state.messages.append(m)
        return json_response({"message": m, "conversation_id": cid})

    # --- public endpoints -----------------------------------------------------
    async def public_rustdesk_config(self, request):
        return json_response(self.state.rustdesk_config)

    async def public_manifest(self, request):
        return json_response(self.state.manifest)

    async def not_found(self, request):
        return json_error(404, "not found")

    # --- agent WebSocket ------------------------------------------------------
    async def ws_agent(self, request):
        b, err = self.device_of(request, need_id=True)
        if err is not None:
            return err
        if request.query.get("device_id", "") != b["device_id"]:
            return json_error(403, "device mismatch")
        silent = bool(request.get("ws_silent"))
        ws = web.WebSocketResponse(autoping=False, max_msg_size=1 << 20)
        await ws.prepare(request)
        rec = {"id": len(self.state.ws_clients) + 1, "device_id": b["device_id"],
               "headers": {k: v for k, v in request.headers.items()}, "connected_at": time.time(),
               "closed": False, "close_code": None, "pings": 0, "messages": [], "silent": silent, "ws": ws}
        self.state.ws_clients.append(rec)
        try:
            if not silent:
                await ws.send_str(compact({"type": "hello"}))
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    rec["pings"] += 1
                    if not silent:
                        await ws.pong(msg.data)
                elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                    rec["messages"].append(msg.data if isinstance(msg.data, str) else msg.data.decode("utf-8", "replace"))
                elif msg.type == WSMsgType.CLOSE:
                    break
        finally:
            rec["closed"] = True
            rec["close_code"] = ws.close_code
            rec["closed_at"] = time.time()
        return ws

    # --- control API ----------------------------------------------------------
    async def ctl_json(self, request):
        try:
            j = await request.json()
        except ValueError:
            j = None
        return j if isinstance(j, dict) else {}

    async def ctl_requests(self, request):
        path = request.query.get("path")
        reqs = [r for r in self.state.requests if path is None or r["path"] == path]
        return json_response({"requests": reqs})

    async def ctl_reset(self, request):
        self.files.routes.clear()
        self.files.fetched.clear()
        for rec in self.state.ws_clients:
            if not rec["closed"]:
                await rec["ws"].close(code=1001)
        conns = self.state.connections
        self.state.reset()
        self.state.connections = 0 if request.query.get("keep_connections") is None else conns
        return json_response({"ok": True})

    async def ctl_script(self, request):
        j = await self.ctl_json(request)
        items = j.get("items") if isinstance(j.get("items"), list) else [j]
        for it in items:
            if not isinstance(it, dict) or not isinstance(it.get("path"), str):
                return json_error(400, "script item needs a path")
            it = dict(it)
            it["repeat"] = int(it.get("repeat", 1))
            self.state.scripts.append(it)
        return json_response({"ok": True, "queued": len(self.state.scripts)})

    async def ctl_ws_send(self, request):
        j = await self.ctl_json(request)
        sent = failed = 0
        for rec in self.state.ws_clients:
            if rec["closed"] or (j.get("device_id") and rec["device_id"] != j["device_id"]):
                continue
            ws = rec["ws"]
            if "raw" in j:
                data = j["raw"]
            else:
                data = compact(j.get("message", {}))
            try:
                if j.get("binary"):
                    await ws.send_bytes(data.encode())
                else:
                    await ws.send_str(data)
                sent += 1
            except (ConnectionError, RuntimeError):
                failed += 1  # the agent dropped the socket meanwhile
        return json_response({"sent": sent, "failed": failed})

    async def ctl_ws_clients(self, request):
        out = []
        for rec in self.state.ws_clients:
            out.append({k: v for k, v in rec.items() if k != "ws"})
        return json_response({"clients": out})

    async def ctl_connections(self, request):
        return json_response({"connections": self.state.connections})

    async def ctl_state(self, request):
        s = self.state
        return json_response({
            "bindings": list(s.bindings.values()),
            "pairings": [{k: v for k, v in p.items() if k != "confirmed"} | {"confirmed": p["confirmed"] is not None}
                         for p in s.pairings.values()],
            "jobs": list(s.jobs.values()),
            "job_updates": s.job_updates,
            "log_uploads": s.log_uploads,
            "messages": s.messages,
            "conversations": list(s.conversations.values()),
            "rd_ids": s.rd_ids,
            "rd_sessions_ended": s.rd_sessions_ended,
        })

    async def ctl_add_binding(self, request):
        j = await self.ctl_json(request)
        b = self.state.add_binding(j.get("device_id"), j.get("device_token"), j.get("fingerprint", ""),
                                   j.get("user_type", "client"), j.get("email", "client@example.test"))
        return json_response(b)

    async def ctl_revoke_binding(self, request):
        j = await self.ctl_json(request)
        b = self.state.bindings.get(j.get("device_id", ""))
        if b is None:
            return json_error(404, "no such binding")
        b["revoked"] = True
        for rec in self.state.ws_clients:
            if rec["device_id"] == b["device_id"] and not rec["closed"]:
                await rec["ws"].close(code=4001, message=b"revoked")
        return json_response(b)

    async def ctl_confirm_pairing(self, request):
        j = await self.ctl_json(request)
        pid = j.get("pairing_id") or (list(self.state.pairings)[-1] if self.state.pairings else "")
        p = self.state.pairings.get(pid)
        if p is None:
            return json_error(404, "no such pairing")
        b = self.state.add_binding(fingerprint=p["fingerprint"], user_type=j.get("user_type", "client"),
                                   email=j.get("email", "owner@example.test"))
        p["confirmed"] = b
        return json_response(b)

    async def ctl_expire_pairing(self, request):
        j = await self.ctl_json(request)
        p = self.state.pairings.get(j.get("pairing_id", ""))
        if p is None:
            return json_error(404, "no such pairing")
        p["expires"] = time.time() - 1
        return json_response({"ok": True})

    async def ctl_add_job(self, request):
        j = await self.ctl_json(request)
        did = j.get("device_id", "")
        if did not in self.state.bindings:
            return json_error(404, "no such binding")
        job = {"id": j.get("id") or new_id("job"), "device_id": did, "job_type": j.get("job_type", "agent.ping"),
               "payload": j.get("payload") or {}, "status": "queued", "created_at": rfc3339(time.time())}
        self.state.jobs[job["id"]] = job
        if j.get("notify", True):
            for rec in self.state.ws_clients:
                if rec["device_id"] == did and not rec["closed"] and not rec["silent"]:
                    await rec["ws"].send_str(compact({"type": "jobs"}))
        return json_response(job)

    async def ctl_requeue_job(self, request):
        """Lists a job again as if the platform had not taken its report (a redelivery)."""
        j = await self.ctl_json(request)
        job = self.state.jobs.get(j.get("job_id", ""))
        if job is None:
            return json_error(404, "no such job")
        job["status"] = "queued"
        if j.get("notify", True):
            for rec in self.state.ws_clients:
                if rec["device_id"] == job["device_id"] and not rec["closed"] and not rec["silent"]:
                    await rec["ws"].send_str(compact({"type": "jobs"}))
        return json_response(job)

    async def ctl_add_chat(self, request):
        j = await self.ctl_json(request)
        b = self.state.bindings.get(j.get("device_id", ""))
        if b is None:
            return json_error(404, "no such binding")
        c = self.conversation(b)
        m = {"id": new_id("msg"), "conversation_id": c["conversation_id"],
             "sender_id": j.get("sender_id", "support-1"), "body": j.get("body", ""),
             "created_at": rfc3339(time.time())}
        self.state.messages.append(m)
        for rec in self.state.ws_clients:
            if rec["device_id"] == b["device_id"] and not rec["closed"] and not rec["silent"]:
                await rec["ws"].send_str(compact({"type": "chat"}))
        return json_response(m)

    async def ctl_manifest(self, request):
        j = await self.ctl_json(request)
        self.state.manifest.update(j)
        return json_response(self.state.manifest)

    # --- serving --------------------------------------------------------------
    async def start(self, host, port, ssl_ctx=None):
        self.runner = web.AppRunner(self.app, handle_signals=False, access_log=None)
        await self.runner.setup()
        handler = self.runner.server

        def factory():
            self.state.connections += 1
            return handler()

        loop = asyncio.get_running_loop()
        self.server = await loop.create_server(factory, host, port, ssl=ssl_ctx, backlog=128)
        bound = self.server.sockets[0].getsockname()
        scheme = "https" if ssl_ctx else "http"
        shown = "localhost" if ssl_ctx else host
        if ":" in shown:
            shown = f"[{shown}]"
        self.base_url = f"{scheme}://{shown}:{bound[1]}"
        return self.base_url

    async def stop(self):
        for rec in self.state.ws_clients:
            if not rec["closed"]:
                await rec["ws"].close(code=1001)
        self.server.close()
        await self.runner.cleanup()


async def main_async(args):
    ssl_ctx = None
    if args.tls_cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    sim = Sim()
    url = await sim.start(args.host, args.port, ssl_ctx)
    print(f"listening {url}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.parent_watch:
        # ends with the parent: standard input reaches end of file when it goes
        loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.buffer.read1(4096) else None)
    await stop.wait()
    await sim.stop()


def main(argv=None):
    p = argparse.ArgumentParser(description="Orvid platform simulator")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=18480, help="0 picks a free port")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--parent-watch", action="store_true", help="exit when standard input closes")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
