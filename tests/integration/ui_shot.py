"""The status window seen from outside under Wine and Xvfb: the prefix's DPI
and the font that stands in for Segoe UI are pinned so pictures are stable,
ui-probe.exe clicks and closes like a user, xwd and ImageMagick take and read
the pictures."""

import subprocess
import time
from pathlib import Path

from conftest import WIN_EXE
from scenario import wait_until

PROBE = WIN_EXE.parents[2] / "tests" / "fakes" / "ui_probe" / "ui-probe.exe"
SEGOE_STAND_IN = "DejaVu Sans"


def pin_display(box, dpi):
    for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
        box.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
    box.wine("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", "Segoe UI", "/t", "REG_SZ",
             "/d", SEGOE_STAND_IN, "/f")


def probe(box, *args):
    # Every answer of the probe prints a line or acts and ends with 0; a
    # failure without a word is a Wine start that died before main (seen
    # under load), which did nothing: asked again.
    for _ in range(3):
        code, out = box.wine(str(PROBE), *[str(a) for a in args], timeout=30)
        own = [l for l in out.splitlines() if l.strip() and not l.startswith("wine:")]
        if code == 0 or own:
            break
        time.sleep(0.5)
    return code, out.strip()


def visible(box):
    return probe(box, "visible")[1].endswith("yes")


def wait_visible(box, timeout=20.0):
    wait_until(lambda: visible(box), timeout, "the status window shown")


def client_rect(box):
    code, out = probe(box, "rect")
    assert code == 0, out
    return [int(v) for v in out.split()[-4:]]


def shoot(box, path: Path):
    """The window's client area as a PNG, taken from the status window's own
    X window (never a crop of the screen, which catches whatever lies over
    it); returns the path."""
    time.sleep(1.0)  # the paint after a show or a resize comes a little later
    code, out = probe(box, "xid")
    assert code == 0, out
    xid, dx, dy, w, h = [int(v) for v in out.split()[-5:]]
    path.parent.mkdir(parents=True, exist_ok=True)
    xwd = subprocess.run(["xwd", "-id", str(xid), "-silent"], capture_output=True, check=True, timeout=30)
    size = subprocess.run(["identify", "-format", "%w %h", "xwd:-"], input=xwd.stdout, capture_output=True,
                          check=True, timeout=30).stdout.split()
    if [int(v) for v in size] == [w, h]:
        dx = dy = 0  # the X window holds the client area alone (no frame drawn on it)
    subprocess.run(["convert", "xwd:-", "-crop", f"{w}x{h}+{dx}+{dy}", "+repage", str(path)], input=xwd.stdout,
                   check=True, timeout=30)
    return path


def differing_pixels(a: Path, b: Path, tolerance=48, skip=None):
    """How many pixels of two pictures of one size differ by more than the
    tolerance in some channel (font rendering moves edges a little); None
    when the sizes differ. skip is a band (top, bottom), or a list of bands,
    left out."""
    def rgb(path):
        out = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        size = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True,
                              check=True).stdout.split()
        return int(size[0]), int(size[1]), out
    wa, ha, pa = rgb(a)
    wb, hb, pb = rgb(b)
    if (wa, ha) != (wb, hb):
        return None
    bands = [] if not skip else [skip] if isinstance(skip[0], int) else list(skip)
    n = 0
    for y in range(ha):
        if any(top <= y < bottom for top, bottom in bands):
            continue
        row = y * wa * 3
        for i in range(row, row + wa * 3, 3):
            if (abs(pa[i] - pb[i]) > tolerance or abs(pa[i + 1] - pb[i + 1]) > tolerance
                    or abs(pa[i + 2] - pb[i + 2]) > tolerance):
                n += 1
    return n


def pixel(path: Path, x, y):
    out = subprocess.run(["convert", str(path), "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    hexpart = out.strip().splitlines()[-1].split("#")[1][:6]
    return tuple(int(hexpart[i:i + 2], 16) for i in (0, 2, 4))


def has_colour_near(path: Path, box, rgb, tolerance=40):
    """Whether any pixel of the box (x, y, w, h) lies within tolerance of rgb."""
    x, y, w, h = box
    out = subprocess.run(["convert", str(path), "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines()[1:]:
        if "#" not in line:
            continue
        hexpart = line.split("#")[1][:6]
        c = tuple(int(hexpart[i:i + 2], 16) for i in (0, 2, 4))
        if max(abs(a - b) for a, b in zip(c, rgb)) <= tolerance:
            return True
    return False
