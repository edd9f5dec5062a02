"""The status window and the tray of the Windows build under Wine on the
virtual display: the three states at 96 and 144 DPI with their geometry and
colours, a block title clicked and remembered across a restart, the close box,
a second start bringing the window back, and a chat message marking support."""

import json
import os
import shutil
import time
from pathlib import Path

import pytest
from scenario import quit_agent, read_config, wait_until
from test_heartbeat import SCALE
from ui_shot import client_rect, has_colour_near, pin_display, pixel, probe, shoot, visible, wait_visible

BG = (0x0F, 0x14, 0x19)
PANEL = (0x1A, 0x22, 0x2C)
PRIMARY = (0x2F, 0x8F, 0x6B)
BAD = (0xC4, 0x5C, 0x5C)
# Pictures land here; ORVID_UI_SHOTS names a folder to keep them (docs/).
SHOTS = os.environ.get("ORVID_UI_SHOTS")

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display (Xvfb)")


def d(n, dpi):
    return (min(max(dpi, 96), 144) * n + 48) // 96


def start(box, sim, binding=None):
    box.orvid_dir.mkdir(parents=True, exist_ok=True)
    # The blocks as a user left them: all closed (a first start opens the
    # management block by itself).
    # Placed at the top of the screen: the window grows downwards with its
    # content and must stay on the virtual display to be photographed, clear
    # of the tray icon that Wine puts at the top left without a desktop.
    cfg = {"api_url": sim.url, "blocks_layout_init": True, "status_win_x": 120, "status_win_y": 4}
    if binding:
        cfg.update(device_id=binding["device_id"], device_token=binding["device_token"])
    cfg_file = box.orvid_dir / "agent.json"
    if not cfg_file.exists():
        cfg_file.write_text(json.dumps(cfg), "utf-8")
    quit_file = box.tmp / "quit.now"
    quit_file.unlink(missing_ok=True)
    env = dict(SCALE, ORVID_TEST_QUIT_FILE=box.host_path(quit_file),
               ORVID_TEST_BROWSER_LOG=box.host_path(box.tmp / "browser.log"))
    return box.start(env=env)


def keep(path: Path, name):
    if SHOTS:
        Path(SHOTS).mkdir(parents=True, exist_ok=True)
        shutil.copy(path, Path(SHOTS) / name)


def block_top(i, dpi):
    """The top of the i-th block title of the bound state: below the header
    and the facts line."""
    return d(12, dpi) + d(16, dpi) + d(1, dpi) + d(15, dpi) + d(2, dpi) + i * (d(36, dpi) + d(6, dpi))


def footer_button_top_left(w, h, dpi, rows):
    fh = rows * d(34, dpi) + (rows - 1) * d(8, dpi) + d(18, dpi) + d(12, dpi)
    return d(12, dpi), h - fh + d(18, dpi)


@pytest.mark.parametrize("dpi", [96, 144])
def test_three_states(win_agent, sim, dpi):
    box = win_agent
    pin_display(box, dpi)

    # Not bound, and the platform refuses a new pairing: the unbound state.
    sim.script("/api/agent/pairing/start", status=503, body="down", repeat=0)
    p = start(box, sim)
    wait_visible(box)
    box.wait_for_log("status window created", timeout=10)
    x, y, w, h = client_rect(box)
    shot = shoot(box, box.tmp / f"unbound-{dpi}.png")
    keep(shot, f"status-unbound-{dpi}.png")
    assert pixel(shot, 3, 3) == BG
    # Without a binding the footer stays: seven buttons in three rows, the
    # first one primary.
    bx, by = footer_button_top_left(w, h, dpi, 3)
    assert pixel(shot, bx + d(4, dpi), by + d(17, dpi)) == PRIMARY
    quit_agent(box, p)

    # A pairing in progress.
    sim.reset()
    (box.orvid_dir / "agent.json").unlink()
    p = start(box, sim)
    box.wait_for_log("pairing started id=", timeout=40)
    wait_visible(box)
    time.sleep(1.5)  # the show request after the pairing started rebuilds the window
    shot = shoot(box, box.tmp / f"pairing-{dpi}.png")
    keep(shot, f"status-pairing-{dpi}.png")
    quit_agent(box, p)

    # Bound, the management block opened by a click on its title.
    sim.reset()
    (box.orvid_dir / "agent.json").unlink()
    for f in box.orvid_dir.glob("pairing.json"):
        f.unlink()
    b = sim.add_binding()
    p = start(box, sim, b)
    wait_visible(box)
    x, y, w, h = client_rect(box)
    assert w == d(460, dpi), (w, h)
    manage_top = block_top(2, dpi)
    probe(box, "click", d(100, dpi), manage_top + d(10, dpi))
    wait_until(lambda: read_config(box).get("block_manage_expanded") is True, 20, "the block opened")
    wait_until(lambda: client_rect(box)[3] > h, 20, "the window grown to its content")
    x, y, w, h = client_rect(box)
    shot = shoot(box, box.tmp / f"bound-{dpi}.png")
    keep(shot, f"status-bound-{dpi}.png")
    assert pixel(shot, d(18, dpi) + 2, manage_top + 2) == PANEL
    bx, by = footer_button_top_left(w, h, dpi, 3)
    assert pixel(shot, bx + d(4, dpi), by + d(17, dpi)) == PRIMARY
    quit_agent(box, p)


def test_close_second_start_chat_and_restart(win_agent, sim):
    box = win_agent
    pin_display(box, 96)
    b = sim.add_binding()
    p = start(box, sim, b)
    wait_visible(box)
    probe(box, "click", 100, block_top(2, 96) + 10)
    wait_until(lambda: read_config(box).get("block_manage_expanded") is True, 20, "the block opened")

    # The close box only hides the window and saves its rectangle.
    probe(box, "close")
    wait_until(lambda: not visible(box), 10, "the window hidden")
    assert p.poll() is None
    wait_until(lambda: read_config(box).get("status_win_w", 0) >= 360, 10, "the geometry saved")
    # A plain second start asks the running agent to show it again.
    code, _ = box.run(timeout=40)
    assert code == 0
    wait_visible(box)

    # A message from support marks the closed support block's title and
    # flashes the window.
    sim.add_chat(b["device_id"], "Здравствуйте! Сейчас посмотрим.")
    box.wait_for_log("chat: 1 new support message(s)", timeout=40)
    box.wait_for_log("status window: flash for chat", timeout=20)
    # The repaint follows the log line; on a loaded machine not at once.
    wait_until(lambda: has_colour_near(shoot(box, box.tmp / "unread.png"), (18 + 34, block_top(1, 96), 300, 36), BAD),
               15, "the support title reading · новое")
    quit_agent(box, p)

    # The opened block is remembered across a restart.
    p = start(box, sim, b)
    wait_visible(box)
    assert read_config(box).get("block_manage_expanded") is True
    quit_agent(box, p)
