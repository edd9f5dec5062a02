"""Puts the recording fakes of Windows tools that Wine lacks (tests/fakes/)
into a sandbox's Wine prefix, and reads what they recorded."""

import os
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FAKES = Path(os.environ.get("ORVID_WIN_FAKES", ROOT / "build" / "win" / "tests" / "fakes"))
TOOLS = ("powershell", "schtasks", "timeout", "EventCreate", "sc", "tasklist")


def install_fakes(box, tools=TOOLS):
    """Copies each fake over the prefix's own tool. The prefix is a hard-link
    clone of the shared base, so the old file is unlinked first."""
    system32 = box.prefix / "drive_c" / "windows" / "system32"
    for tool in tools:
        src = FAKES / tool / f"{tool}.exe"
        if not src.exists():
            raise RuntimeError(f"fake {tool} not built at {src}")
        dests = [system32 / f"{tool}.exe"]
        if tool == "powershell":
            # the agent starts Windows PowerShell from its own folder
            dests.append(system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe")
        for dest in dests:
            dest.parent.mkdir(parents=True, exist_ok=True)
            if dest.exists() or dest.is_symlink():
                dest.unlink()
            shutil.copyfile(src, dest)
    # Wine runs its own builtin tools in place of a file of the same name
    # unless told otherwise (the service's processes read this too).
    # On a loaded machine Wine now and then fails to start reg.exe at all
    # ("ShellExecuteEx failed"); that start is tried again.
    for t in tools:
        for _ in range(3):
            code, out = box.wine("reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", f"{t}.exe", "/t",
                                 "REG_SZ", "/d", "native", "/f")
            if code == 0 or "ShellExecuteEx failed" not in out:
                break
        if code != 0:
            raise RuntimeError(f"DllOverrides for {t}: {out}")
    return system32 / "orvid-fakes"


def calls(box, tool):
    """The recorded calls of a fake: one list of arguments per call."""
    log = box.prefix / "drive_c" / "windows" / "system32" / "orvid-fakes" / f"{tool}.log"
    if not log.exists():
        return []
    out = []
    for line in log.read_text("utf-8", "replace").split("\n"):
        if line == f"--- {tool}":
            out.append([])
        elif out and line:
            out[-1].append(line)
    return out
