#!/usr/bin/python3
"""Runs the agent against the platform simulator and prints its figures:
job push-to-running latency, inventory time, heartbeat body sizes, TCP
connections per 100 heartbeats, CPU time and peak working set.

Not a test: nothing here passes or fails. See README.md."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

import conftest as harness  # noqa: E402  (the scenario harness's sandboxes)
from platform_sim.client import SimProcess  # noqa: E402

import floor  # noqa: E402  (beside this script)


def wait_until(fn, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.005)
    raise SystemExit(f"timed out waiting for {what}")


def agent_pids(popen, box):
    """The agent's own process: the child itself natively; under Wine the
    process of this sandbox's prefix that runs the executable (not Wine's
    server or services, nor an agent of another prefix)."""
    if box.kind != "win":
        return [popen.pid]
    want = f"WINEPREFIX={box.prefix}".encode()
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            cmd = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            if "orvid-agent.exe" not in cmd or "wineserver" in cmd or "winedbg" in cmd:
                continue
            env = (d / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if want in env:
            out.append(int(d.name))
    return out


def ensure_wine_prefix():
    """The checkout's Wine prefix, prepared once when there is none."""
    base = harness._wine_base_prefix()
    if (base / "system.reg").exists():
        return
    print(f"preparing a Wine prefix at {base} (once)", flush=True)
    env = dict(os.environ, WINEPREFIX=str(base))
    subprocess.run(["bash", "-c", 'source "$1" && orvid_wine_start && orvid_wine_stop', "bash",
                    str(ROOT / "scripts" / "wine-env")], env=env, stdin=subprocess.DEVNULL, check=True, timeout=300)


def stripped_copy(exe, tmp):
    """The exe as it ships: an unstripped one maps its debug sections into
    memory under Wine, which would count as working set."""
    out = tmp / exe.name
    strip = shutil.which("x86_64-w64-mingw32-strip")
    if not strip:
        raise SystemExit("x86_64-w64-mingw32-strip not found")
    subprocess.run([strip, "--strip-debug", "-o", str(out), str(exe)], check=True)
    return out


def proc_stats(pid):
    """(CPU seconds, peak resident kB) of one process from /proc."""
    tick = os.sysconf("SC_CLK_TCK")
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / tick  # utime + stime
    hwm = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            hwm = int(line.split()[1])
    return cpu, hwm


def ctx_switches(pids):
    """Voluntary + involuntary context switches of every thread of the processes,
    by thread (pid/tid -> (name, count)): each is a wake-up of the CPU on the
    agent's behalf."""
    out = {}
    for pid in pids:
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                text = (task / "status").read_text()
                name = (task / "comm").read_text().strip()
            except OSError:
                continue  # a thread that ended meanwhile
            n = 0
            for line in text.splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    n += int(line.split()[1])
            out[f"{pid}/{task.name}"] = (name, n)
    return out


def measure_wakeups(p, box, sim, did, seconds, settle):
    """Context switches per second of the bound, idle agent (no jobs, no
    control calls), and the connections it opened meanwhile."""
    time.sleep(settle)  # start-up work (inventory, the copy's checks, first reports) first
    pids = [x for x in agent_pids(p, box) if Path(f"/proc/{x}").exists()]
    if not pids:
        raise SystemExit("agent process not found")
    hb0 = len(sim.requests("/api/agent/heartbeat"))
    conns0 = sim.connections()
    s0, t0 = ctx_switches(pids), time.time()
    time.sleep(seconds)
    s1, t1 = ctx_switches(pids), time.time()
    conns = sim.connections() - conns0 - 1  # minus that call itself
    n_hb = len(sim.requests("/api/agent/heartbeat")) - hb0
    # Threads that ended meanwhile are lost from the count; new ones count whole.
    per = {k: (name, n - s0.get(k, ("", 0))[1]) for k, (name, n) in s1.items()}
    total = sum(n for _, n in per.values())
    busiest = sorted(per.values(), key=lambda x: -x[1])[:6]
    return total / (t1 - t0), total, t1 - t0, conns, n_hb, pids, busiest


def pct(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--wine", action="store_true", help="run the cross-built orvid-agent.exe under Wine")
    ap.add_argument("--exe", help="agent executable (default: build/host or build/win)")
    ap.add_argument("--duration", type=float, default=600.0, help="length of the run in seconds (default 600)")
    ap.add_argument("--quick", action="store_true", help="a 60 s run")
    ap.add_argument("--jobs", type=int, default=200, help="jobs pushed for the latency figure (default 200)")
    ap.add_argument("--time-scale", type=float, default=None,
                    help="factor on the heartbeat and reconnect intervals (test builds; default 0.1, "
                         "1 with --wakeups)")
    ap.add_argument("--wakeups", type=float, metavar="SECONDS", nargs="?", const=60.0,
                    help="only measure the idle bound agent's wake-ups over SECONDS (default 60) "
                         "at the real time scale; no jobs")
    ap.add_argument("--settle", type=float, default=30.0,
                    help="with --wakeups: seconds after the first heartbeat before counting (default 30)")
    args = ap.parse_args()
    if args.time_scale is None:
        args.time_scale = 1.0 if args.wakeups else 0.1
    duration = 60.0 if args.quick else args.duration
    if args.exe:
        if args.wine:
            harness.WIN_EXE = Path(args.exe).resolve()
        else:
            harness.NATIVE_EXE = Path(args.exe).resolve()
    exe = harness.WIN_EXE if args.wine else harness.NATIVE_EXE
    if not exe.exists():
        raise SystemExit(f"agent not built: {exe}")

    tmp = Path(tempfile.mkdtemp(prefix="orvid-bench-"))
    if args.wine:
        ensure_wine_prefix()
        exe = stripped_copy(exe, tmp)
        harness.WIN_EXE = exe
    box = harness.WineSandbox(tmp) if args.wine else harness.NativeSandbox(tmp)
    sim = SimProcess()
    sim.start()
    try:
        # The floor first, while no agent runs.
        floor_lat = [] if args.wakeups else floor.measure(sim, args.jobs, wait_until)

        b = sim.add_binding()
        did = b["device_id"]
        box.orvid_dir.mkdir(parents=True, exist_ok=True)
        (box.orvid_dir / "agent.json").write_text(json.dumps(
            {"api_url": sim.url, "device_id": did, "device_token": b["device_token"]}), "utf-8")
        quit_file = tmp / "quit.now"
        t_start = time.time()
        env = {"ORVID_TEST_TIME_SCALE": str(args.time_scale)}
        if not args.wakeups:
            # The quit file's watch wakes every 200 ms: the wake-up figure is
            # taken without it (the product has none), and the agent is
            # ended by the sandbox instead.
            env["ORVID_TEST_QUIT_FILE"] = box.host_path(quit_file)
        p = box.start(env=env)
        wait_until(lambda: [c for c in sim.ws_clients() if c.get("device_id") == did], 120, "agent WebSocket")
        wait_until(lambda: sim.requests("/api/agent/heartbeat"), 60, "first heartbeat")
        if args.wakeups:
            rate, n, secs, conns, n_hb, pids, busiest = measure_wakeups(p, box, sim, did, args.wakeups, args.settle)
            print(f"agent: {exe} ({'wine' if args.wine else 'native'}), time scale {args.time_scale}")
            print(f"idle wake-ups: {n} context switches of all threads in {secs:.0f} s = {rate:.1f} per second "
                  f"(processes {','.join(map(str, pids))})")
            print("busiest threads: " + ", ".join(f"{name} {k}" for name, k in busiest if k > 0))
            per = f" = {conns * 100.0 / n_hb:.1f} per 100" if n_hb else ""
            print(f"TCP connections opened while idle: {conns} over {n_hb} heartbeats{per}")
            return

        # Push to "running": each job is announced by the simulator's WebSocket push.
        lat = []
        for i in range(args.jobs):
            t0 = time.time()
            job = sim.add_job(did, "resource.status", id=f"bench-{i}")
            path = f"/api/agent/jobs/{job['id']}"
            reqs = wait_until(lambda: [r for r in sim.requests(path) if (r.get("json") or {}).get("status") == "running"],
                              30, f"running report of {job['id']}")
            lat.append((reqs[0]["time"] - t0) * 1000.0)

        # Inventory: the inventory.refresh job collects it and sends one heartbeat.
        inv = sim.add_job(did, "inventory.refresh", id="bench-inventory")
        ipath = f"/api/agent/jobs/{inv['id']}"
        reqs = wait_until(lambda: [r for r in sim.requests(ipath)
                                   if (r.get("json") or {}).get("status") in ("done", "failed")], 120, "inventory job")
        running = [r for r in sim.requests(ipath) if (r.get("json") or {}).get("status") == "running"][0]
        inv_ms = (reqs[0]["time"] - running["time"]) * 1000.0

        # The idle rest of the run: only the agent connects (the counter also
        # counts this script's own control calls, so none are made meanwhile).
        hb0 = len(sim.requests("/api/agent/heartbeat"))
        conns0 = sim.connections()
        t_idle = time.time()
        remaining = max(duration - (time.time() - t_start), 30.0)
        time.sleep(remaining)
        conns = sim.connections() - conns0 - 1  # minus that call itself

        pids = [x for x in agent_pids(p, box) if Path(f"/proc/{x}").exists()]
        cpu, peak = 0.0, 0
        for x in pids:
            c, h = proc_stats(x)
            cpu += c
            peak = max(peak, h)
        hbs = sim.requests("/api/agent/heartbeat")
        n_hb = len(hbs) - hb0
        # Which calls opened the idle period's connections: the first request
        # seen on each connection that carried nothing before.
        seen, opened = set(), {}
        for r in sim.requests():
            if r["conn"] in seen:
                continue
            seen.add(r["conn"])
            if r["time"] >= t_idle:
                key = f"{r['method']} {r['path']}"
                opened[key] = opened.get(key, 0) + 1
        run_s = time.time() - t_start

        quit_file.write_text("quit")
        try:
            p.communicate(timeout=60)
        except Exception:  # noqa: BLE001
            p.kill()

        print(f"agent: {exe} ({'wine' if args.wine else 'native'}), run {run_s:.0f} s, time scale {args.time_scale}")
        print(f"push -> running over {len(lat)} jobs: median {statistics.median(lat):.1f} ms, "
              f"p95 {pct(lat, 95):.1f} ms, max {max(lat):.1f} ms")
        print(f"floor (bare client, same sequence) over {len(floor_lat)} jobs: median "
              f"{statistics.median(floor_lat):.1f} ms, p95 {pct(floor_lat, 95):.1f} ms, max {max(floor_lat):.1f} ms")
        print(f"agent / floor: median {statistics.median(lat) / max(statistics.median(floor_lat), 0.001):.2f}x, "
              f"p95 {pct(lat, 95) / max(pct(floor_lat, 95), 0.001):.2f}x")
        print(f"inventory.refresh (collect + one heartbeat): {inv_ms:.0f} ms")
        print(f"heartbeat body: first {len(hbs[0]['body'])} bytes, later {len(hbs[-1]['body'])} bytes "
              f"({len(hbs)} heartbeats)")
        if opened:
            print("first call on each new connection while idle: "
                  + ", ".join(f"{k} x{v}" for k, v in sorted(opened.items())))
        if n_hb > 0:
            print(f"TCP connections opened: {conns} over {n_hb} heartbeats = {conns * 100.0 / n_hb:.1f} per 100 "
                  f"(idle {remaining:.0f} s, WebSocket and pulls included)")
        print(f"agent CPU time {cpu:.2f} s, peak working set {peak / 1024.0:.1f} MiB "
              f"({'processes ' + ','.join(map(str, pids)) if pids else 'process gone'})")
    finally:
        box.stop_all()
        sim.stop()


if __name__ == "__main__":
    main()
