"""Agent releases in the simulator: the binary behind the manifest's two
download addresses, with scripted variants per address.

Control: POST /_sim/update with
  {"binary_path": "/abs/orvid-agent.exe",   # the file to serve (read once)
   "version": "0.1.1",                      # put into the manifest with the file's sha256
   "sha256": "...",                         # optional: announce this digest instead
   "variants": {"/downloads/orvid-agent.exe": {"status": 404}, ...}}
A variant holds any of: status (answer with it and a short body), redirects (a
chain of that many 302s first), truncate (declare the full length, send that
many bytes, then drop the connection), size (serve only the first bytes, with
an honest length), chunked (no declared length).
"""

import asyncio
import hashlib

from aiohttp import web

PATHS = ("/downloads/orvid-agent.exe", "/api/public/agent-download")


class UpdateDownloads:
    def __init__(self, sim):
        self.sim = sim
        self.reset()
        r = sim.app.router
        for p in PATHS:
            r.add_get(p, self.download)
        r.add_get("/downloads/hop/{n}/{target:.*}", self.hop)
        r.add_post("/_sim/update", self.ctl_update)

    def reset(self):
        self.binary = b""
        self.variants = {}

    def content(self, path):
        return self.binary, self.variants.get(path, {})

    async def serve(self, request, path):
        data, v = self.content(path)
        if "status" in v:
            return web.Response(status=int(v["status"]), text="not here")
        if not data:
            return web.Response(status=404, text="no release")
        if "size" in v:
            data = data[: int(v["size"])]
        if "truncate" in v:
            resp = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
            resp.content_length = len(data)
            await resp.prepare(request)
            await resp.write(data[: int(v["truncate"])])
            await asyncio.sleep(0.05)
            request.transport.abort()
            return resp
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        if v.get("chunked"):
            resp.enable_chunked_encoding()
        else:
            resp.content_length = len(data)
        await resp.prepare(request)
        for i in range(0, len(data), 1 << 20):
            await resp.write(data[i:i + (1 << 20)])
        await resp.write_eof()
        return resp

    async def download(self, request):
        _, v = self.content(request.path)
        n = int(v.get("redirects", 0))
        if n > 0:
            raise web.HTTPFound(f"/downloads/hop/{n - 1}{request.path}")
        return await self.serve(request, request.path)

    async def hop(self, request):
        n = int(request.match_info["n"])
        target = "/" + request.match_info["target"].lstrip("/")
        if n > 0:
            raise web.HTTPFound(f"/downloads/hop/{n - 1}{target}")
        return await self.serve(request, target)

    async def ctl_update(self, request):
        j = await request.json()
        if "binary_path" in j:
            with open(j["binary_path"], "rb") as f:
                self.binary = f.read()
        if "variants" in j:
            self.variants = dict(j["variants"] or {})
        m = self.sim.state.manifest
        if "version" in j:
            m["version"] = j["version"]
        m["sha256"] = j.get("sha256") or hashlib.sha256(self.binary).hexdigest()
        for k in ("rollout_window_sec", "notes", "file_url", "download_url"):
            if k in j:
                m[k] = j[k]
        return web.json_response({"manifest": m, "size": len(self.binary)})
