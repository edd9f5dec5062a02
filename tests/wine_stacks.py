"""Thread stacks of a Windows program running under Wine, one line per thread,
named from the program's own debug information.

As a command: wine_stacks.py PROGRAM.exe prints the stacks of every running
process of that image in the current WINEPREFIX."""

import re
import subprocess
import sys
from pathlib import Path


def _short_name(name: str) -> str:
    name = re.sub(r"\(.*", "", name).replace("orvid::", "")
    while True:
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            return name
        name = shorter


def _symbolise(exe, addrs):
    """The function that holds each address of the image, from its debug info;
    the outermost of an inlined chain, as the one a reader looks for."""
    if not addrs:
        return {}
    try:
        r = subprocess.run(["x86_64-w64-mingw32-addr2line", "-a", "-f", "-C", "-i", "-e", str(exe)] + addrs,
                           capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return {}
    names, cur, lines = {}, None, r.stdout.splitlines()
    for i, line in enumerate(lines):
        if re.fullmatch(r"0x[0-9a-f]+", line):
            cur = "0x" + line[2:].lstrip("0")
        elif cur is not None and i + 1 < len(lines) and ":" in lines[i + 1] and line != "??":
            names[cur] = _short_name(line)
    return names


# Wine's and the threads library's own wait frames say little; the program's
# frames say where.
_WAIT_FRAMES = {"ntdll+?", "WaitForMultipleObjectsEx", "WaitForMultipleObjects", "WaitForSingleObject",
                "WaitForSingleObjectEx", "_pthread_wait_for_multiple_objects", "do_sema_b_wait_intern",
                "do_sema_b_wait", "pthread_cond_timedwait_impl", "pthread_cond_wait", "wait_event_alertable"}


def compact(text: str, exe, depth=9):
    """One line per thread of the image's processes in winedbg's backtraces, and
    the crashed thread of an "Unhandled exception" report."""
    image = Path(exe).name.lower()
    module = Path(exe).stem
    threads, cur = [], None
    for line in text.splitlines():
        m = re.match(r"Backtracing for thread (\w+) in process (\w+) \((.*)\)", line)
        if m:
            ours = m.group(3).lower().replace("\\", "/").endswith("/" + image)
            cur = [f"thread {m.group(1)} of process {m.group(2)}:"] if ours else None
            if cur is not None:
                threads.append(cur)
            continue
        if line.startswith("Unhandled exception:"):
            cur = [line.strip()[:160] + "\n  crashed thread:"]
            threads.append(cur)
            continue
        m = re.match(r"\s*=?>?\s*\d+ 0x([0-9a-f]+)\s(.*?)\bin (\S+)(?: \(\+0x[0-9a-f]+\))? \([^()]*\)\s*$", line)
        if cur is not None and m:
            fn = re.match(r"([\w:~<>]+)\+0x", m.group(2))
            cur.append((m.group(1), fn.group(1) if fn else None, m.group(3)))
    addrs = sorted({f[0] for t in threads for f in t[1:] if f[2] == module})
    names = _symbolise(exe, ["0x" + a.lstrip("0") for a in addrs])
    lines = []
    for t in threads:
        frames = [names.get("0x" + addr.lstrip("0")) or fn or f"{mod}+?" for addr, fn, mod in t[1:]]
        while len(frames) > 1 and frames[0] in _WAIT_FRAMES:
            frames.pop(0)
        lines.append(t[0] + " " + " < ".join(frames[:depth]))
    return lines


def running(exe, env=None):
    """The stacks of every running process of the image, as compact lines."""
    image = Path(exe).name
    try:
        r = subprocess.run(["winedbg", "--command", "info proc"], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        wpids = re.findall(r"^\s*=?([0-9a-f]{8})\s+\d+\s+.*'" + re.escape(image) + "'", r.stdout, re.M | re.I)
        if not wpids:
            return [f"no {image} process seen by winedbg"]
        # "bt all" walks every process once attached to any one of them.
        r = subprocess.run(["winedbg"], input=f"attach 0x{wpids[0]}\nbt all\ndetach\nquit\n", env=env,
                           capture_output=True, text=True, timeout=120)
        return compact(r.stdout, exe) or [f"no stacks of {image} in winedbg's answer"]
    except (OSError, subprocess.SubprocessError) as e:
        return [f"thread stacks unavailable: {e}"]


if __name__ == "__main__":
    print("\n".join(running(sys.argv[1])))
