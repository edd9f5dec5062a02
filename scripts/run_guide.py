#!/usr/bin/python3
"""Tells the newcomer what the agent started by scripts/run is doing, from the
simulator's side: the pairing and its bind page, the confirmation, the
heartbeats, one sample job and its report. Confirms the pairing by itself
after a few seconds unless --wait is given. Runs until it is killed."""

import argparse
import json
import sys
import time
import urllib.parse
import urllib.request


def call(base, method, path, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=10) as r:
        raw = r.read()
    return json.loads(raw) if raw[:1] in (b"{", b"[") else raw


def say(text):
    print(f"[run] {text}", flush=True)


def wait_for(fn, every=0.3):
    while True:
        try:
            v = fn()
        except OSError:
            v = None
        if v:
            return v
        time.sleep(every)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True, help="the simulator's base URL")
    ap.add_argument("--wait", action="store_true", help="do not confirm the pairing: open its bind page yourself")
    ap.add_argument("--confirm-after", type=float, default=5.0, help="seconds before confirming (default 5)")
    args = ap.parse_args()
    base = args.sim.rstrip("/")
    state = lambda: call(base, "GET", "/_sim/state")  # noqa: E731

    say("waiting for the agent to start (it pairs, or resumes a binding from an earlier run)")
    first = wait_for(lambda: (state()["pairings"] or state()["bindings"]) and state())
    device_id = ""
    if first["pairings"] and not first["bindings"]:
        p = first["pairings"][-1]
        page = f"{base}/cabinet/bind/{p['pairing_id']}"
        say(f"pairing started: the agent polls until the pairing is confirmed in the web cabinet")
        say(f"bind page: {page}")
        if args.wait:
            say("open the bind page in a browser and press «Подтвердить привязку»")
        else:
            say(f"confirming by itself in {args.confirm_after:.0f} s (run with --wait to press the button yourself)")
            time.sleep(args.confirm_after)
            call(base, "POST", urllib.parse.urlsplit(page).path)
            say("pairing confirmed on the platform's side")
    b = wait_for(lambda: [x for x in state()["bindings"] if not x.get("revoked")])
    device_id = b[-1]["device_id"]

    def heartbeats():
        return [r for r in call(base, "GET", "/_sim/requests")["requests"] if r["path"] == "/api/agent/heartbeat"
                and r["headers"].get("X-Device-Token") == b[-1]["device_token"]]

    wait_for(heartbeats)
    say(f"bound: device {device_id}; the agent now sends a heartbeat every few seconds (scaled for this run)")

    job = call(base, "POST", "/_sim/jobs", {"device_id": device_id, "job_type": "inventory.refresh"})
    say(f"sample job queued: {job['job_type']} id={job['id']} (the platform pushes it over the agent WebSocket)")
    seen = 0
    while True:
        ups = [u for u in call(base, "GET", "/_sim/state")["job_updates"] if u["job_id"] == job["id"]]
        for u in ups[seen:]:
            extra = f" result={json.dumps(u.get('result'), ensure_ascii=False)}" if u["status"] != "running" else ""
            say(f"job {job['id']}: {u['status']}{extra}")
        seen = len(ups)
        if any(u["status"] != "running" for u in ups):
            break
        time.sleep(0.3)
    n = len(heartbeats())
    say(f"{n} heartbeat(s) so far; the agent keeps running. Press Ctrl-C to stop everything.")
    last = n
    while True:
        time.sleep(10)
        n = len(heartbeats())
        if n != last:
            say(f"heartbeats: {n}")
            last = n


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
