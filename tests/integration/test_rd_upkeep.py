"""Remote support looking after itself: a bound agent that starts with no copy
brings it to "ready" without any job; a WebSocket probe is acknowledged in a
heartbeat; when the copy's server dies, the heartbeat's upkeep starts it again."""

import os
import signal

from scenario import wait_until
from test_remote_support import HB, journal, start_bound


def kill(agent, pid):
    if agent.kind == "native":
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    else:
        agent.wine("taskkill", "/f", "/pid", str(pid))


def ready_beats(sim, since=0):
    return [r for r in sim.requests(HB)[since:] if r["json"].get("rustdesk_status") == "ready"]


def test_copy_gets_ready_by_itself_and_is_kept_up(agent, sim):
    b, p = start_bound(agent, sim)
    wait_until(lambda: ready_beats(sim), 50, "a ready heartbeat without any job")
    assert "ensureReadyOnce start reason=post-login" in agent.read_log()
    assert not sim.state()["job_updates"]

    # A probe is answered by a heartbeat that carries its acknowledgement.
    wait_until(lambda: sim.ws_clients(), 20, "agent WebSocket")
    sim.ws_send({"type": "probe", "probe_id": "probe-7"})
    wait_until(lambda: [r for r in sim.requests(HB) if r["json"].get("probe_ack") == "probe-7"], 20, "probe_ack")

    # The server dies: the upkeep starts a new one and the copy is ready again.
    servers = journal(agent, "server")
    kill(agent, servers[-1]["pid"])
    n = len(sim.requests(HB))
    wait_until(lambda: len(journal(agent, "server")) > len(servers), 50, "a new server")
    wait_until(lambda: ready_beats(sim, n), 30, "ready again")

    # The copy's processes outlive the agent by design and keep its output
    # pipe open: wait for the agent's own exit.
    (agent.tmp / "quit.now").write_text("quit")
    assert p.wait(timeout=40) == 0
