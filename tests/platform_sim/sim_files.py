"""Downloads the platform serves (remote-desktop setup, portable zip, ...).

A test names a file for a path and, optionally, how to spoil it:

    POST /_sim/files {"path": "/downloads/rustdesk-windows.exe", "file": "/abs/setup.exe",
                      "cut": 1000, "delay": 0.5, "status": 404, "times": 1}

`cut` ends the connection after that many body bytes (the length header still
promises the whole file; with `hold` the connection first stays open and silent
for that many seconds, a transfer stalled midway), `delay` waits before answering, `status` answers with
that status and no file, `times` serves this variant that many times and then
falls back to the one before it. `data_b64` gives the body inline instead of
`file`. GET /_sim/files lists what was fetched.
"""
import asyncio
import base64
import os

from aiohttp import web


class Files:
    def __init__(self):
        self.routes = {}  # path -> list of variants, the last one in force
        self.fetched = []

    def install(self, router):
        router.add_post("/_sim/files", self.ctl_add)
        router.add_get("/_sim/files", self.ctl_list)
        router.add_post("/_sim/files/reset", self.ctl_reset)
        router.add_get("/downloads/{name}", self.serve)

    async def ctl_add(self, request):
        spec = await request.json()
        self.routes.setdefault(spec["path"], []).append(dict(spec))
        return web.json_response({"ok": True})

    async def ctl_list(self, request):
        return web.json_response({"fetched": self.fetched})

    async def ctl_reset(self, request):
        self.routes.clear()
        self.fetched.clear()
        return web.json_response({"ok": True})

    async def serve(self, request):
        variants = self.routes.get(request.path)
        if not variants:
            return web.Response(status=404, text="no such download")
        spec = variants[-1]
        if "times" in spec:
            spec["times"] -= 1
            if spec["times"] <= 0 and len(variants) > 1:
                variants.pop()
        self.fetched.append({"path": request.path,
                             "variant": {k: v for k, v in spec.items() if k not in ("path", "data_b64")}})
        if spec.get("delay"):
            await asyncio.sleep(float(spec["delay"]))
        if spec.get("status"):
            return web.Response(status=int(spec["status"]), text="scripted")
        if "data_b64" in spec:
            data = base64.b64decode(spec["data_b64"])
        else:
            with open(spec["file"], "rb") as f:
                data = f.read()
        resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
        resp.content_length = len(data)
        await resp.prepare(request)
        cut = spec.get("cut")
        if cut is not None:
            await resp.write(data[: int(cut)])
            await asyncio.sleep(float(spec.get("hold", 0.05)))
            request.transport.close()
            return resp
        for i in range(0, len(data), 1 << 16):
            await resp.write(data[i:i + (1 << 16)])
        await resp.write_eof()
        return resp
