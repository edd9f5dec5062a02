"""The support chat of a bound agent against the platform simulator: a
message from support arrives by the WebSocket event and is counted, the
computer's own messages are not."""

import json
import time
import urllib.request

from scenario import quit_agent, wait_until
from test_heartbeat import bound_agent, ws_open


def post_as_device(sim, b, text):
    """What the agent's chat input sends, for a message from the computer's side."""
    req = urllib.request.Request(sim.url + "/api/agent/chat/messages", method="POST",
                                 data=json.dumps({"body": text}).encode(),
                                 headers={"Content-Type": "application/json", "X-Device-Token": b["device_token"],
                                          "X-Device-ID": b["device_id"]})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def test_support_message_round_trip(agent, sim):
    b, p = bound_agent(agent, sim)
    ws_open(sim, b["device_id"])
    agent.wait_for_log("agent WS notify → pull jobs", timeout=30)
    mine = post_as_device(sim, b, "У меня не открывается портал")
    assert mine["message"]["id"]

    sim.add_chat(b["device_id"], "Здравствуйте! Сейчас посмотрим.")
    log = agent.wait_for_log("chat: 1 new support message(s)", timeout=30)
    listed = wait_until(lambda: sim.requests("/api/agent/chat/messages"), 10, "message listing")
    conv = sim.state()["conversations"][0]["conversation_id"]
    assert listed[-1]["query"] == f"conversation_id={conv}"
    assert listed[-1]["headers"].get("X-Device-ID") == b["device_id"]

    # A second support message counts once more; the first is known now.
    sim.add_chat(b["device_id"], "Готово, попробуйте ещё раз.")
    wait_until(lambda: agent.read_log().count("chat: 1 new support message(s)") >= 2, 30, "second message")
    assert "chat: 2 new" not in agent.read_log()

    # A broken conversation answer leaves the agent and its binding alone.
    sim.script("/api/agent/chat/conversation", body="not json")
    sim.script("/api/agent/chat/messages", json={"messages": [{"id": 1}]})
    sim.add_chat(b["device_id"], "ещё одно")
    time.sleep(3)
    assert p.poll() is None
    assert json.loads((agent.orvid_dir / "agent.json").read_text("utf-8"))["device_id"] == b["device_id"]
    quit_agent(agent, p)
