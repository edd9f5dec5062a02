"""The floor of the push -> running figure: the same sequence the agent runs
(receive the WebSocket push, pull the job list, post "running"), done by a
bare client of the benchmark's own against the same simulator. The agent's
figure divided by this one says how much of it is the agent."""

import asyncio
import threading
import time

import aiohttp


class BareClient:
    """One WebSocket and one kept-alive HTTP connection, on a thread of its own."""

    def __init__(self, base_url, device_id, device_token):
        self.base = base_url.rstrip("/")
        self.ws_url = self.base.replace("http", "ws", 1) + f"/ws/agent?device_id={device_id}"
        self.headers = {"X-Device-Token": device_token, "X-Device-ID": device_id}
        self.device_id = device_id
        self.ready = threading.Event()
        self.seen = set()
        self._loop = asyncio.new_event_loop()
        self._stop = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        if not self.ready.wait(30):
            raise SystemExit("bare client: no WebSocket")

    def stop(self):
        if self._stop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)

    def _run(self):
        self._loop.run_until_complete(self._main())

    async def _main(self):
        self._stop = asyncio.Event()
        conn = aiohttp.TCPConnector(limit=1)  # one connection, reused like the agent's
        async with aiohttp.ClientSession(connector=conn, headers=self.headers) as http, \
                aiohttp.ClientSession(headers=self.headers) as wss:
            async with wss.ws_connect(self.ws_url, autoping=True) as ws:
                self.ready.set()
                reader = asyncio.ensure_future(self._read(ws, http))
                await self._stop.wait()
                reader.cancel()

    async def _read(self, ws, http):
        async for msg in ws:
            if msg.type != aiohttp.WSMsgType.TEXT or '"jobs"' not in msg.data:
                continue
            async with http.get(self.base + "/api/agent/jobs") as r:
                jobs = (await r.json()).get("jobs") or []
            for j in jobs:
                if j["id"] in self.seen:
                    continue
                self.seen.add(j["id"])
                async with http.post(self.base + f"/api/agent/jobs/{j['id']}",
                                     json={"device_id": self.device_id, "status": "running", "result": {},
                                           "error_text": ""}) as r:
                    await r.read()


def measure(sim, jobs, wait_until):
    """Push -> running latencies (ms) of the bare client over `jobs` jobs."""
    b = sim.add_binding()
    client = BareClient(sim.url, b["device_id"], b["device_token"])
    client.start()
    lat = []
    try:
        for i in range(jobs):
            t0 = time.time()
            job = sim.add_job(b["device_id"], "resource.status", id=f"floor-{i}")
            path = f"/api/agent/jobs/{job['id']}"
            reqs = wait_until(lambda: [r for r in sim.requests(path)
                                       if (r.get("json") or {}).get("status") == "running"],
                              30, f"bare client's running report of {job['id']}")
            lat.append((reqs[0]["time"] - t0) * 1000.0)
    finally:
        client.stop()
    return lat
