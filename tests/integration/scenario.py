"""Small helpers shared by the scenarios."""

import subprocess
import json
import time


def wait_until(fn, timeout=40.0, what="condition"):
    """Polls fn until it returns something true, and returns that."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def read_config(agent):
    return json.loads((agent.orvid_dir / "agent.json").read_text("utf-8"))


def write_binding(box, sim, user_type=None):
    """A binding the simulator knows, written as the agent's agent.json."""
    b = sim.add_binding(user_type=user_type) if user_type else sim.add_binding()
    box.orvid_dir.mkdir(parents=True, exist_ok=True)
    cfg = {"api_url": sim.url, "device_id": b["device_id"], "device_token": b["device_token"]}
    if user_type:
        cfg["user_type"] = user_type
    (box.orvid_dir / "agent.json").write_text(json.dumps(cfg), "utf-8")
    return b


def wait_exit(p, timeout=40.0):
    """Waits for the agent's own exit. The remote-desktop copy's processes
    outlive the agent by design and may hold its output pipe; the pipe is read
    meanwhile, or an agent writing to a full pipe could never exit."""
    deadline = time.time() + timeout
    while True:
        try:
            p.communicate(timeout=1)
            break
        except subprocess.TimeoutExpired:
            if p.poll() is not None:
                break
            if time.time() > deadline:
                raise
    return p.returncode


def quit_agent(agent, p):
    """Asks a test-build agent to quit through its quit file; expects exit 0."""
    (agent.tmp / "quit.now").write_text("quit")
    assert wait_exit(p) == 0


def rd_journal(agent, role):
    """The fake remote-desktop program's journal lines of one role."""
    p = agent.tmp / "rd-journal.jsonl"
    if not p.exists():
        return []
    out = []
    for line in p.read_text("utf-8", "replace").splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if j.get("role") == role:
            out.append(j)
    return out
