"""Self-tests of the platform simulator (run: /usr/bin/python3 -m pytest tests/platform_sim)."""

import http.client
import json
import os
import socket
import sys
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import SimError, SimProcess  # noqa: E402


@pytest.fixture(scope="module")
def sim():
    with SimProcess() as s:
        yield s


@pytest.fixture(autouse=True)
def fresh(sim):
    sim.reset()


def conn(sim):
    u = urllib.parse.urlsplit(sim.url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=10)


def call(c, method, path, body=None, headers=None):
    h = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body)
        h["Content-Type"] = "application/json"
    c.request(method, path, body=data, headers=h)
    r = c.getresponse()
    raw = r.read()
    try:
        return r.status, json.loads(raw)
    except ValueError:
        return r.status, raw


def device_headers(b):
    return {"X-Device-Token": b["device_token"], "X-Device-ID": b["device_id"]}


def test_pairing_flow_then_device_endpoints(sim):
    c = conn(sim)
    st, start = call(c, "POST", "/api/agent/pairing/start",
                     {"hostname": "PC1", "hardware_fingerprint": "PC1-windows-amd64", "inventory": {}})
    assert st == 200 and start["pairing_id"] and start["pairing_secret"] and start["expires_at"].endswith("Z")
    poll = {"pairing_id": start["pairing_id"], "pairing_secret": start["pairing_secret"]}
    assert call(c, "POST", "/api/agent/pairing/poll", poll)[0] == 202
    assert call(c, "POST", "/api/agent/pairing/poll", dict(poll, pairing_secret="wrong"))[0] == 403
    sim.confirm_pairing(user_type="admin", email="owner@example.test")
    st, done = call(c, "POST", "/api/agent/pairing/poll", poll)
    assert st == 200 and done["user_type"] == "admin" and done["owner_email_masked"] == "o***@example.test"

    h = device_headers(done)
    job = sim.add_job(done["device_id"], "agent.ping", {"n": 1})
    st, hb = call(c, "POST", "/api/agent/heartbeat", {"device_id": done["device_id"]}, {"X-Device-Token": h["X-Device-Token"]})
    assert st == 200 and [j["id"] for j in hb["jobs"]] == [job["id"]] and hb["wallet"]["org_name"]
    assert call(c, "GET", "/api/agent/jobs", headers=h)[1]["jobs"][0]["payload"] == {"n": 1}
    assert call(c, "POST", "/api/agent/jobs/" + job["id"], {"status": "done", "result": {}, "error_text": "",
                                                            "device_id": done["device_id"]}, h)[0] == 200
    assert call(c, "GET", "/api/agent/jobs", headers=h)[1]["jobs"] == []
    assert call(c, "POST", "/api/agent/jobs/" + job["id"], {"status": "bogus"}, h)[0] == 400

    st, conv = call(c, "GET", "/api/agent/chat/conversation", headers=h)
    st, post = call(c, "POST", "/api/agent/chat/messages", {"body": "hello"}, h)
    assert st == 200 and post["conversation_id"] == conv["conversation_id"]
    msgs = call(c, "GET", "/api/agent/chat/messages?conversation_id=" + conv["conversation_id"], headers=h)[1]
    assert [m["body"] for m in msgs["messages"]] == ["hello"]

    st, rd = call(c, "POST", "/api/agent/allocate-rd-id", {"device_id": done["device_id"]}, h)
    assert rd["allocated"] is True and rd["rustdesk_id"]
    assert call(c, "POST", "/api/agent/allocate-rd-id", {}, h)[1] == {"rustdesk_id": rd["rustdesk_id"], "allocated": False}

    # resume by fingerprint finds the binding made by the pairing
    st, res = call(c, "POST", "/api/agent/device/resume", {"hardware_fingerprint": "PC1-windows-amd64"})
    assert st == 200 and res["reused"] is True and res["device_id"] == done["device_id"]

    sim.revoke(done["device_id"])
    st, body = call(c, "POST", "/api/agent/heartbeat", {}, h)
    assert st == 403 and body == {"error": "device disabled"}
    # written without blanks: the agent searches for "error":"unauthorized" literally
    c.request("POST", "/api/agent/heartbeat", body="{}", headers={"X-Device-Token": "nope"})
    r = c.getresponse()
    assert (r.status, r.read()) == (401, b'{"error":"unauthorized"}')


def test_expired_pairing_answers_410(sim):
    c = conn(sim)
    _, start = call(c, "POST", "/api/agent/pairing/start", {"hostname": "PC1"})
    sim.expire_pairing(start["pairing_id"])
    assert call(c, "POST", "/api/agent/pairing/poll", {"pairing_id": start["pairing_id"],
                                                       "pairing_secret": start["pairing_secret"]}) == (410, {"error": "expired"})


def test_records_requests_and_counts_connections(sim):
    c = conn(sim)
    for _ in range(3):
        call(c, "GET", "/api/public/agent-manifest", headers={"X-Probe": "1"})
    c2 = conn(sim)
    call(c2, "GET", "/api/public/rustdesk-config")
    reqs = sim.requests("/api/public/agent-manifest")
    assert len(reqs) == 3 and reqs[0]["headers"]["X-Probe"] == "1" and reqs[0]["method"] == "GET"
    assert len(sim.requests()) == 4
    assert sim.connections() >= 2  # the control calls open connections of their own
    before = sim.connections()
    call(c, "GET", "/api/public/agent-manifest")
    assert sim.connections() == before + 1  # only the control call's own connection is new


def test_scripts_queue_per_path_then_fall_back(sim):
    sim.script("/api/public/agent-manifest", status=503, body="busy", repeat=2)
    sim.script("/api/public/agent-manifest", status=200, json={"version": "9.9.9"})
    c = conn(sim)
    assert call(c, "GET", "/api/public/agent-manifest") == (503, b"busy")
    assert call(c, "GET", "/api/public/agent-manifest") == (503, b"busy")
    assert call(c, "GET", "/api/public/agent-manifest") == (200, {"version": "9.9.9"})
    assert call(c, "GET", "/api/public/agent-manifest")[1]["version"] == "0.8.87"
    sim.script("/x", status=200, size=1000)
    st, raw = call(c, "GET", "/x")
    assert st == 200 and raw == b"x" * 1000
    with pytest.raises(SimError):
        sim.call("POST", "/_sim/script", {"status": 200})


def test_drop_closes_without_answer(sim):
    sim.script("/api/public/agent-manifest", drop=True)
    c = conn(sim)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(c, "GET", "/api/public/agent-manifest")


def ws_handshake(sim, b, extra=""):
    u = urllib.parse.urlsplit(sim.url)
    s = socket.create_connection((u.hostname, u.port), timeout=10)
    s.sendall((f"GET /ws/agent?device_id={b['device_id']} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Version: 13\r\nX-Device-ID: {b['device_id']}\r\n"
               f"X-Device-Token: {b['device_token']}\r\n{extra}\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    return s, head.decode()


def read_frame(s):
    hdr = s.recv(2)
    n = hdr[1] & 0x7F
    if n == 126:
        n = int.from_bytes(s.recv(2), "big")
    data = b""
    while len(data) < n:
        data += s.recv(n - len(data))
    return hdr[0] & 0x0F, data


def masked(opcode, payload):
    key = b"\x01\x02\x03\x04"
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def test_websocket_push_ping_and_close_code(sim):
    b = sim.add_binding()
    s, head = ws_handshake(sim, b)
    assert head.startswith("HTTP/1.1 101")
    assert read_frame(s) == (1, b'{"type":"hello"}')
    assert sim.ws_send({"type": "jobs"}) == 1
    assert read_frame(s) == (1, b'{"type":"jobs"}')
    assert sim.ws_send(raw="not json") == 1
    assert read_frame(s) == (1, b"not json")
    s.sendall(masked(9, b"ping"))
    assert read_frame(s) == (10, b"ping")
    s.sendall(masked(8, (1000).to_bytes(2, "big")))
    read_frame(s)  # the close reply
    s.close()
    for _ in range(50):
        cl = sim.ws_clients()[0]
        if cl["closed"]:
            break
        time.sleep(0.05)
    assert cl["closed"] and cl["close_code"] == 1000 and cl["pings"] == 1
    assert cl["headers"]["X-Device-Token"] == b["device_token"]


def test_websocket_refused_and_silent(sim):
    b = sim.add_binding()
    s, head = ws_handshake(sim, {"device_id": b["device_id"], "device_token": "bad"})
    assert head.startswith("HTTP/1.1 401")
    s.close()
    sim.script("/ws/agent", ws_silent=True)
    s, head = ws_handshake(sim, b)
    assert head.startswith("HTTP/1.1 101")
    s.sendall(masked(9, b"ping"))
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recv(1)  # neither hello nor pong
    s.close()


def test_downloads_serve_named_files_and_spoiled_variants(sim, tmp_path):
    f = tmp_path / "setup.exe"
    f.write_bytes(b"MZ" + b"\x01" * 70000)
    c = conn(sim)
    path = "/downloads/rustdesk-windows.exe"
    assert call(c, "GET", path)[0] == 404
    call(c, "POST", "/_sim/files", {"path": path, "file": str(f)})
    call(c, "POST", "/_sim/files", {"path": path, "status": 503, "times": 1})
    assert call(c, "GET", path)[0] == 503
    status, body = call(c, "GET", path)[:2]
    assert status == 200 and len(body) == 70002
    call(c, "POST", "/_sim/files", {"path": path, "file": str(f), "cut": 1000})
    c2 = conn(sim)
    c2.request("GET", path)
    r = c2.getresponse()
    assert r.getheader("Content-Length") == "70002"
    with pytest.raises(http.client.IncompleteRead):
        r.read()
