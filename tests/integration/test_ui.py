"""The status window and the tray of the Windows build under Wine on the
virtual display: every state at 96 and 144 DPI photographed from the
window's own X window and held against the pictures committed under docs/,
its geometry and colours, the checklist reached by scrolling, block titles
and resource rows clicked, a chat conversation typed and sent with Enter,
the reboot question, a window lower than its content with its scroll bar,
a configure held in its download with the progress line and the portal
ready after it, the close box, a second start bringing the window back, and
a chat message marking support."""

import json
import os
import shutil
import threading
import time
from pathlib import Path

import pytest
from scenario import quit_agent, read_config, wait_until
from test_heartbeat import SCALE
from ui_shot import (client_rect, differing_pixels, has_colour_near, pin_display, pixel, probe, shoot, visible,
                     wait_visible)

BG = (0x0F, 0x14, 0x19)
PANEL = (0x1A, 0x22, 0x2C)
PRIMARY = (0x2F, 0x8F, 0x6B)
BAD = (0xC4, 0x5C, 0x5C)
TEXT = (0xE8, 0xEE, 0xF4)
WARN = (0xE6, 0xB8, 0x4D)
OK = (0x3D, 0xB8, 0x8A)
LINE = (0x2A, 0x35, 0x42)
CHAT_MINE = (0x1A, 0x2A, 0x22)
DOCS = Path(__file__).resolve().parents[2] / "docs"
FAKES = Path(os.environ.get("ORVID_WIN_FAKES", DOCS.parent / "build" / "win" / "tests" / "fakes"))
# ORVID_UI_SHOTS names a folder that receives the pictures taken (docs/ to
# renew the committed ones); then they are not compared.
SHOTS = os.environ.get("ORVID_UI_SHOTS")
# The pictures come out the same pixel for pixel from run to run (the prefix's
# DPI and the stand-in font are pinned): every pixel outside the facts band
# must match, so a missing fill or line of text is seen.
TOLERANCE = 0

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display (Xvfb)")


def d(n, dpi):
    return (min(max(dpi, 96), 144) * n + 48) // 96


def start(box, sim, binding=None, **settings):
    box.orvid_dir.mkdir(parents=True, exist_ok=True)
    # The blocks as a user left them: all closed (a first start opens the
    # management block by itself).
    # Placed at the top of the screen: the window grows downwards with its
    # content and must stay on the virtual display to be photographed, clear
    # of the tray icon that Wine puts at the top left without a desktop.
    cfg = {"api_url": sim.url, "blocks_layout_init": True, "status_win_x": 120, "status_win_y": 4}
    if binding:
        cfg.update(device_id=binding["device_id"], device_token=binding["device_token"])
    cfg.update(settings)
    cfg_file = box.orvid_dir / "agent.json"
    if not cfg_file.exists():
        cfg_file.write_text(json.dumps(cfg), "utf-8")
    quit_file = box.tmp / "quit.now"
    quit_file.unlink(missing_ok=True)
    env = dict(SCALE, ORVID_TEST_QUIT_FILE=box.host_path(quit_file),
               ORVID_TEST_BROWSER_LOG=box.host_path(box.tmp / "browser.log"),
               ORVID_TEST_NOTICE_HOLD=box.host_path(notice_hold(box)))
    return box.start(env=env)


def notice_hold(box):
    """While this file exists a notice stays whatever timer runs out: an
    answer that has no time of its own is otherwise taken away by the timer
    of any notice before it (the remote-support setup's, a resumed
    binding's), sooner or later as the machine's load has it."""
    return box.tmp / "notice.hold"


def facts_band(dpi, bound):
    """The facts line, which names this machine's host: left out of the
    comparison, since the pictures are taken on other machines too."""
    top = d(12, dpi) + (d(16, dpi) + d(1, dpi) if bound else d(10, dpi) + d(18, dpi) + d(4, dpi) + d(8, dpi))
    return top, top + d(15, dpi)


def check_picture(box, name, skip=None):
    """Takes the picture once the window has settled (two pictures in a
    row the same: a click's rebuild, a refit and the repaint come a little
    later on a loaded machine) and holds it against the committed one."""
    shot = shoot(box, box.tmp / name)
    deadline = time.time() + 30
    while time.time() < deadline:
        again = shoot(box, box.tmp / ("again-" + name))
        if differing_pixels(shot, again, 0) == 0:
            break
        shutil.copy(again, shot)
    if SHOTS:
        Path(SHOTS).mkdir(parents=True, exist_ok=True)
        shutil.copy(shot, Path(SHOTS) / name)
        return shot
    committed = DOCS / name
    assert committed.exists(), f"docs/{name} is not committed"
    changed = picture_changes(shot, committed, skip)
    assert changed is not None, f"{name}: the window's size is not that of docs/{name}"
    assert changed == 0, f"{name}: {changed} pixels differ from docs/{name} (kept in {shot})"
    return shot


def picture_changes(shot, committed, skip=None):
    """The pixels of a picture that differ from the committed one outside the
    band skip; None when the sizes differ."""
    return differing_pixels(shot, committed, TOLERANCE, skip)


def test_the_comparison_sees_a_missing_fill_or_line(tmp_path):
    """A block title's band painted over, its fill alone taken away (the text
    left), or one line of the checklist left blank: each is a changed
    picture. The fill alone is what a tolerance of 56 a channel never saw."""
    import subprocess
    dpi = 96
    committed = DOCS / f"status-bound-end-{dpi}.png"
    w, h = [int(v) for v in subprocess.run(["identify", "-format", "%w %h", str(committed)], capture_output=True,
                                            text=True, check=True).stdout.split()]
    bg = "#%02x%02x%02x" % BG
    band = block_top(1, dpi)
    # The third checklist line: the third run of text rows below the section.
    section = block_top(3, dpi)
    lines = text_rows(committed, d(18, dpi) + d(20, dpi), w - d(18, dpi), section, h, TEXT)
    assert len(lines) >= 7, lines
    third = lines[2]
    panel = "#%02x%02x%02x" % PANEL
    band_rect = (d(18, dpi), band, w - d(18, dpi) - 1, band + d(36, dpi) - 1)
    x0, y0, x1, y1 = band_rect
    for what, edit in (("a band", ["-fill", bg, "-draw", "rectangle %d,%d %d,%d" % band_rect]),
                       ("a fill alone", ["-region", f"{x1 - x0 + 1}x{y1 - y0 + 1}+{x0}+{y0}", "-fill", bg,
                                         "-opaque", panel]),
                       ("a line", ["-fill", bg, "-draw",
                                   "rectangle %d,%d %d,%d" % (d(18, dpi), third[0], w - d(18, dpi) - 1, third[1])])):
        broken = tmp_path / "broken.png"
        subprocess.run(["convert", str(committed), *edit, str(broken)], check=True)
        changed = picture_changes(broken, committed, facts_band(dpi, True))
        assert changed, f"{what} removed and the picture still counts as the same"
        if what == "a fill alone":
            # The band's fill is gone and its text stays.
            assert changed > (x1 - x0) * (y1 - y0) // 2, changed
            assert differing_pixels(broken, committed, 56, facts_band(dpi, True)) == 0, "not the case a tolerance hid"
    assert picture_changes(committed, committed, facts_band(dpi, True)) == 0


def text_runs(path, x0, x1, y0, y1, rgb, tolerance=40):
    """How many separate runs of rows in the box hold a pixel of colour rgb:
    one run for each line of text drawn in it."""
    return len(text_rows(path, x0, x1, y0, y1, rgb, tolerance))


def text_rows(path, x0, x1, y0, y1, rgb, tolerance=40):
    """The runs of rows (first, last) in the box that hold a pixel of colour
    rgb, top down."""
    import subprocess
    out = subprocess.run(["convert", str(path), "-crop", f"{x1 - x0}x{y1 - y0}+{x0}+{y0}", "+repage", "-depth", "8",
                          "txt:-"], capture_output=True, text=True, check=True).stdout
    rows = set()
    for line in out.splitlines()[1:]:
        if "#" not in line:
            continue
        pos, _, rest = line.partition(":")
        hexpart = rest.split("#")[1][:6]
        c = tuple(int(hexpart[i:i + 2], 16) for i in (0, 2, 4))
        if max(abs(a - b) for a, b in zip(c, rgb)) <= tolerance:
            rows.add(int(pos.split(",")[1]))
    runs = []
    for y in sorted(rows):
        if runs and y <= runs[-1][1] + 2:
            runs[-1][1] = y
        else:
            runs.append([y, y])
    return [(a + y0, b + y0) for a, b in runs]


def column_pixels(path, x, h):
    import subprocess
    out = subprocess.run(["convert", str(path), "-crop", f"1x{h}+{x}+0", "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return [tuple(out[i:i + 3]) for i in range(0, 3 * h, 3)]


def wait_no_notice(box, timeout=60):
    """A passing notice (a binding resumed, a setup begun) shows above the
    blocks for its seconds; titles are clicked and pictures taken once the
    window says it is gone."""
    def gone():
        lines = [l for l in box.read_log().splitlines() if "status window: notice " in l]
        return not lines or lines[-1].endswith("status window: notice gone")
    wait_until(gone, timeout, "the passing notice gone")
    # A click right after the content moved is taken against the layout
    # before: clicked once the move has been seen, as a user would.
    time.sleep(0.6)


def notice_height(dpi):
    """A one-line notice above the blocks."""
    return d(6, dpi) + d(18, dpi) + d(10, dpi)


def block_top(i, dpi):
    """The top of the i-th block title of the bound state: below the header
    and the facts line."""
    return d(12, dpi) + d(16, dpi) + d(1, dpi) + d(15, dpi) + d(2, dpi) + i * (d(36, dpi) + d(6, dpi))


def footer_button_top_left(w, h, dpi, rows):
    fh = rows * d(34, dpi) + (rows - 1) * d(8, dpi) + d(18, dpi) + d(12, dpi)
    return d(12, dpi), h - fh + d(18, dpi)


def row_top(i, dpi, reboot=False, notice=False):
    """The top of the i-th resource row of the open resources block."""
    y = d(12, dpi) + d(16, dpi) + d(1, dpi) + d(15, dpi) + d(2, dpi)
    if reboot:
        y += d(28, dpi) + d(4, dpi)
    if notice:
        y += notice_height(dpi)
    y += d(36, dpi) + d(6, dpi)  # the block title
    y += d(10, dpi) + d(18, dpi) + d(4, dpi) + d(8, dpi)  # "Общие"
    y += d(24, dpi) + d(3, dpi) + d(14, dpi)  # the check row and the rule
    return y + i * (d(30, dpi) + d(3, dpi))


@pytest.mark.parametrize("dpi", [96, 144])
def test_every_state(win_agent, sim, dpi):
    box = win_agent
    pin_display(box, dpi)

    # Not bound, and the platform refuses a new pairing: the unbound state.
    sim.script("/api/agent/pairing/start", status=503, body="down", repeat=0)
    p = start(box, sim)
    wait_visible(box)
    box.wait_for_log("status window created", timeout=10)
    x, y, w, h = client_rect(box)
    shot = check_picture(box, f"status-unbound-{dpi}.png", facts_band(dpi, False))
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
    check_picture(box, f"status-pairing-{dpi}.png", facts_band(dpi, False))
    quit_agent(box, p)

    # Bound, the management block opened by a click on its title.
    sim.reset()
    (box.orvid_dir / "agent.json").unlink()
    for f in box.orvid_dir.glob("pairing.json"):
        f.unlink()
    b = sim.add_binding()
    # The remote-desktop ID the checklist names: the same in every picture.
    sim.call("POST", "/_sim/rustdesk/ids", {"device_id": b["device_id"], "rustdesk_id": "ov123456"})
    p = start(box, sim, b)
    # The remote-support setup runs in the background after a start; its
    # checklist is photographed once it has settled.
    box.wait_for_log("ensureReadyOnce done", timeout=120)
    wait_visible(box)
    wait_no_notice(box)
    x, y, w, h = client_rect(box)
    assert w == d(460, dpi), (w, h)
    manage_top = block_top(2, dpi)
    probe(box, "click", d(100, dpi), manage_top + d(10, dpi))
    wait_until(lambda: read_config(box).get("block_manage_expanded") is True, 20, "the block opened")
    # The readiness run's last work goes on in the background after the line
    # above: the window says when the checklist it shows has settled.
    box.wait_for_log("status window: checklist settled", timeout=120)
    wait_until(lambda: client_rect(box)[3] > h, 20, "the window grown to its content")
    probe(box, "wheel", 120 * 40)  # a notice brought into view may have scrolled the content
    shot = check_picture(box, f"status-bound-{dpi}.png", facts_band(dpi, True))
    x, y, w, h = client_rect(box)
    assert pixel(shot, d(18, dpi) + 2, manage_top + 2) == PANEL
    bx, by = footer_button_top_left(w, h, dpi, 3)
    assert pixel(shot, bx + d(4, dpi), by + d(17, dpi)) == PRIMARY
    # The readiness checklist, scrolled to where the screen is too low for
    # it: every one of its seven lines is drawn above the footer.
    probe(box, "wheel", -120 * 40)
    footer_top = by - d(18, dpi)
    shot = check_picture(box, f"status-bound-end-{dpi}.png")
    assert text_runs(shot, d(18, dpi) + d(20, dpi), w - d(18, dpi), 0, footer_top, TEXT) >= 7, \
        "the checklist lines are drawn"
    probe(box, "wheel", 120 * 40)

    # The resources block: a live resource and a stub opened.
    probe(box, "click", d(100, dpi), manage_top + d(10, dpi))  # the management block closed again
    wait_until(lambda: not read_config(box).get("block_manage_expanded"), 20, "the block closed")
    probe(box, "click", d(100, dpi), block_top(0, dpi) + d(10, dpi))
    wait_until(lambda: read_config(box).get("block_resources_expanded") is True, 20, "resources opened")
    time.sleep(1.0)
    probe(box, "click", d(100, dpi), row_top(6, dpi) + d(15, dpi))  # the last stub
    wait_until(lambda: len(read_config(box).get("expanded_resources") or []) == 1, 20, "the stub opened")
    time.sleep(1.0)
    probe(box, "click", d(100, dpi), row_top(0, dpi) + d(15, dpi))  # the first live resource
    wait_until(lambda: len(read_config(box).get("expanded_resources") or []) == 2, 20, "the resource opened")
    check_picture(box, f"status-resources-{dpi}.png", facts_band(dpi, True))

    # A window lower than its content: the content scrolls, the footer stays.
    x, y, w, h = client_rect(box)
    code, out = probe(box, "size", w, d(300, dpi))
    assert code == 0, f"the window not lowered to {w}x{d(300, dpi)}: {out}"
    wait_until(lambda: client_rect(box)[3] < h, 20, "the window lowered")
    probe(box, "wheel", -120 * 3)
    shot = check_picture(box, f"status-scrolled-{dpi}.png")
    # The scroll bar is drawn along the right edge above the footer, its
    # thumb (the longest run of one colour down its middle) where the scroll
    # puts it: moved down from the top by the three notches.
    code, out = probe(box, "scrollbar")
    assert code == 0, out
    shown, bx, by, bw, bh, pos, page, top_max = [int(v) for v in out.split()[-8:]]
    low = client_rect(box)
    assert shown == 1 and bx + bw == low[2] and by == 0 and bh == low[3] and bw == d(14, dpi), out
    assert pos == 3 * d(48, dpi) and page == bh, out
    column = column_pixels(shot, bx + bw // 2, bh)
    runs, start_row = [], 0
    for row in range(1, bh + 1):
        if row == bh or column[row] != column[start_row]:
            runs.append((row - start_row, start_row))
            start_row = row
    length, thumb_top = max(r for r in runs if column[r[1]] != BG)
    assert length >= 3 * bw, f"no thumb drawn down the bar: {runs}"
    expected = bh * pos // (top_max + 1)
    assert abs(thumb_top - expected) <= d(24, dpi) and thumb_top > d(24, dpi), (thumb_top, expected, out)
    probe(box, "wheel", 120 * 40)
    probe(box, "size", w, h)
    wait_until(lambda: client_rect(box)[3] > d(300, dpi), 20, "the window higher again")
    probe(box, "click", d(100, dpi), block_top(0, dpi) + d(10, dpi))  # resources closed
    wait_until(lambda: not read_config(box).get("block_resources_expanded"), 20, "resources closed")

    # Support: a conversation of several bubbles, and a message of our own
    # typed into the box and sent with Enter.
    for body in ("Здравствуйте! Чем помочь?", "Проверьте, пожалуйста, подключение токена и перезапустите браузер."):
        sim.add_chat(b["device_id"], body)
    probe(box, "click", d(100, dpi), block_top(1, dpi) + d(10, dpi))
    wait_until(lambda: read_config(box).get("block_support_expanded") is True, 20, "support opened")
    probe(box, "text", "Не открывается ЭСЧФ")
    time.sleep(0.5)
    probe(box, "enter")
    wait_until(lambda: any(m.get("body") == "Не открывается ЭСЧФ" for m in sim.state().get("messages", [])), 30,
               "the message sent with Enter")
    # Our message comes with the conversation's reload after the send, whose
    # repaint may wait out the throttle of a ready remote support (20 s).
    wait_until(lambda: has_colour_near(shoot(box, box.tmp / "chat.png"), (0, 0, 2000, 2000), CHAT_MINE, 0), 40,
               "our message in the conversation")
    check_picture(box, f"status-support-{dpi}.png", facts_band(dpi, True))
    probe(box, "click", d(100, dpi), block_top(1, dpi) + d(10, dpi))
    wait_until(lambda: not read_config(box).get("block_support_expanded"), 20, "support closed")

    # A restart asked for by the crypto kit's setup: the reboot question.
    # The resources block is opened first: the question, once any refresh has
    # seen the stamp, stands where the block's title was, and a click aimed
    # at the title would land on it.
    probe(box, "click", d(100, dpi), block_top(0, dpi) + d(10, dpi))
    wait_until(lambda: read_config(box).get("block_resources_expanded") is True, 20, "resources opened")
    stamp = box.prefix / "drive_c" / "ProgramData" / "Orvid" / "avest" / "pending.reboot"
    stamp.parent.mkdir(parents=True, exist_ok=True)
    stamp.write_text(f"{int(time.time())}\n")
    reboot_top = block_top(0, dpi)
    question = (d(18, dpi), reboot_top, d(100, dpi), d(28, dpi))
    probe(box, "refresh")
    wait_until(lambda: has_colour_near(shoot(box, box.tmp / "reboot.png"), question, WARN), 20,
               "the reboot question shown")
    shot = check_picture(box, f"status-reboot-{dpi}.png", facts_band(dpi, True))
    assert has_colour_near(shot, (d(18, dpi), reboot_top, d(100, dpi), d(28, dpi)), WARN), "the question in warn"
    quit_agent(box, p)


def progress_row(path, left, right, y0, y1):
    """The first row between y0 and y1 of a progress track with its fill."""
    import subprocess
    out = subprocess.run(["convert", str(path), "-crop", f"{right - left}x{y1 - y0}+{left}+{y0}", "+repage",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    w = right - left
    for y in range(y1 - y0):
        row = [tuple(out[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)]
        if row[0] == PRIMARY and row[-1] == LINE:
            return y + y0
    return None


def progress_fill(path, left, right, y0, y1):
    """The share of the first progress track found between rows y0 and y1
    (a row from left to right of the fill colour and then the track's
    colour), or None when none is drawn there."""
    import subprocess
    out = subprocess.run(["convert", str(path), "-crop", f"{right - left}x{y1 - y0}+{left}+{y0}", "+repage",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    w = right - left
    for y in range(y1 - y0):
        row = [tuple(out[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)]
        if row[0] != PRIMARY or row[-1] != LINE:
            continue
        fill = next(x for x, c in enumerate(row) if c != PRIMARY)
        if all(c == LINE for c in row[fill:]):
            return fill / w
    return None


@pytest.mark.parametrize("dpi", [96, 144])
def test_running_operation_and_ready_portal(win_agent, sim, dpi):
    """«Настроить» of ЭСЧФ on a computer without the crypto software: while
    the kit's download is held half-way the progress line is drawn under the
    opened portal (the step chips not clickable); once the download ends,
    the setup has put the software in place and the browser is prepared,
    every step of the portal passes and its row turns green."""
    import sys
    from test_resources import place_avest
    from test_workplace import KIT, place_edge
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from platform_sim.sim_resources import ResourceSites, make_zip

    box = win_agent
    pin_display(box, dpi)
    place_edge(box)
    signed = (FAKES / "avpkisetup" / "AvPKISetup2-signed.exe").read_bytes()
    sites = ResourceSites()
    gate = threading.Event()
    sites.start()
    try:
        # Padded, so the half sent before the hold is a visible share.
        sites.publish(KIT, make_zip([("AvPKISetup(bel)/AvPKISetup2.exe", signed),
                                     ("AvPKISetup(bel)/readme.txt", os.urandom(1 << 20))]), hold=gate)
        b = sim.add_binding()
        p = start(box, sim, b, block_resources_expanded=True, expanded_resources=["eschf"])
        wait_visible(box)
        wait_no_notice(box)
        x, y, w, h = client_rect(box)
        right = w - d(18, dpi)
        settings_x = right - d(84, dpi) - d(5, dpi) - d(42, dpi)
        # A click before the rows are laid out hits nothing: made again.
        for _ in range(5):
            probe(box, "click", settings_x, row_top(0, dpi) + d(15, dpi))
            try:
                wait_until(lambda: sites.requests(KIT), 8, "the kit's download started")
                break
            except AssertionError:
                pass
        wait_until(lambda: sites.requests(KIT), 5, "the kit's download started")
        box.wait_for_log("status window: click", timeout=10)

        def drawn():
            shot = shoot(box, box.tmp / "progress.png")
            return progress_fill(shot, d(18, dpi), right, row_top(0, dpi), min(h, row_top(3, dpi) + d(200, dpi)))
        wait_until(lambda: (drawn() or 0) > 0.05, 30, "the progress line drawn with its fill")
        # The share read before the hold differs by a buffer from run to run:
        # the progress line (its fill is measured below) is left out of the
        # comparison with the facts line.
        track = progress_row(shoot(box, box.tmp / "progress.png"), d(18, dpi), right, row_top(0, dpi), h)
        assert track is not None, "no progress track"
        progress_band = (track - d(4, dpi), track - d(4, dpi) + d(22, dpi) + d(6, dpi))
        shot = check_picture(box, f"status-running-{dpi}.png", [facts_band(dpi, True), progress_band])
        fill = progress_fill(shot, d(18, dpi), right, row_top(0, dpi), h)
        assert fill is not None and 0.05 < fill < 0.95, f"the download's share is drawn: {fill}"

        # The setup's work: the crypto software installed; the download ends.
        place_avest(box)
        gate.set()
        box.wait_for_log("configure eschf: ЭСЧФ: ", timeout=120)
        verdict = [l for l in box.read_log().splitlines() if "configure eschf: ЭСЧФ: " in l][-1]
        assert verdict.endswith("ЭСЧФ: готово"), verdict
        # The kit's install asks for a restart; «Позже» puts the question away.
        row_y = d(12, dpi) + d(16, dpi) + d(1, dpi) + d(15, dpi) + d(2, dpi) + d(14, dpi)
        later_x = right - d(100, dpi) - d(6, dpi) - d(50, dpi)
        reboot = box.prefix / "drive_c" / "ProgramData" / "Orvid" / "avest" / "pending.reboot"
        wait_until(lambda: reboot.exists(), 20, "the restart asked for")
        # Clicked once the window asks (its «Сейчас» drawn), and once that
        # move of the content has been seen.
        wait_until(lambda: pixel(shoot(box, box.tmp / "asked.png"), right - d(4, dpi), row_y) == WARN, 30,
                   "the restart question shown")
        time.sleep(0.6)
        notice_hold(box).write_text("")
        for _ in range(5):
            time.sleep(1.0)
            probe(box, "click", later_x, row_y)
            try:
                wait_until(lambda: not reboot.exists(), 4, "the question answered")
                break
            except AssertionError:
                pass
        assert not reboot.exists(), "the question answered"
        # The answer to «Позже» stays above the blocks.
        box.wait_for_log("status window: notice shown: Перезагрузку можно сделать позже", timeout=20)
        title = (d(18, dpi) + d(24, dpi), row_top(0, dpi, notice=True) + d(4, dpi), d(60, dpi), d(22, dpi))
        wait_until(lambda: has_colour_near(shoot(box, box.tmp / "ready.png"), title, OK, 12), 60,
                   "the portal's title in the ready colour")
        shot = check_picture(box, f"status-ready-portal-{dpi}.png", facts_band(dpi, True))
        shown = [l for l in box.read_log().splitlines() if "status window: notice " in l]
        assert shown[-1].endswith("notice shown: Перезагрузку можно сделать позже"), shown[-1]
        assert has_colour_near(shot, (right - d(84, dpi), row_top(0, dpi, notice=True) + d(3, dpi), d(84, dpi),
                                      d(24, dpi)), PRIMARY, 0), "«Открыть» offered"
        quit_agent(box, p)
    finally:
        gate.set()
        sites.stop()


def test_close_second_start_chat_and_restart(win_agent, sim):
    box = win_agent
    pin_display(box, 96)
    b = sim.add_binding()
    p = start(box, sim, b)
    wait_visible(box)
    wait_no_notice(box)
    # The manifest's dependency is in force: the common controls come from the
    # side-by-side version 6 (Wine keeps one too, though it reports 5.81).
    box.wait_for_log("common-controls_6595b64144ccf1df_6.", timeout=10)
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


def test_tab_reaches_every_control_and_enter_presses_it(win_agent, sim):
    box = win_agent
    pin_display(box, 96)
    b = sim.add_binding()
    p = start(box, sim, b)
    wait_visible(box)
    wait_no_notice(box)

    def reached():
        return [line.split("status window: focus on ", 1)[1].strip()
                for line in box.read_log().splitlines() if "status window: focus on " in line]

    def tab():
        n = len(reached())
        probe(box, "key", "tab")
        wait_until(lambda: len(reached()) > n, 10, "the focus moved")
        return reached()[-1]

    def cycle():
        # Tab on round to the chat box or back to where this round began.
        first = tab()
        seen = [first]
        for _ in range(40):
            key = tab()
            if key in ("chat", first):
                return seen
            seen.append(key)
        raise AssertionError(f"no end to the Tab order: {seen}")

    def press(key):
        for _ in range(40):
            if reached()[-1] == key:
                break
            tab()
        probe(box, "key", "enter")
        box.wait_for_log(f"status window: key on {key}", timeout=10)

    # All blocks closed: their titles; Enter on one opens it.
    assert {"block:resources", "block:support", "block:manage"} <= set(cycle())
    press("block:manage")
    wait_until(lambda: read_config(box).get("block_manage_expanded") is True, 20, "the block opened by Enter")
    # The management block open: its footer buttons too, and Enter does a button's command.
    seen = cycle()
    for key in ("block:resources", "block:support", "block:manage", "button:1001", "button:1003", "button:1005",
                "button:1006", "button:1009"):
        assert key in seen, (key, seen)
    press("button:1005")
    box.wait_for_log("status window: notice shown: Проверка обновления агента", timeout=20)
    quit_agent(box, p)
