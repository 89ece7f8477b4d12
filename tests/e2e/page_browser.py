"""Headless Chromium driven over the DevTools protocol, for the pairing page tests.

Debian's chromium with a fresh profile; python3-websockets speaks the protocol.
"""
import asyncio
import base64
import json
import shutil
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import websockets

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
         "--disable-component-update", "--disable-sync", "--remote-debugging-port=0", "--window-size=800,1100"]


class Browser:
    """One Chromium with a blank tab; open_tab loads `url` in it."""

    def __init__(self, url):
        self.url = url
        self.profile = Path(tempfile.mkdtemp(prefix="kestrown-chromium-"))
        self.proc = subprocess.Popen([CHROMIUM, *FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = self._devtools_port()

    def _devtools_port(self):
        marker = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if marker.exists() and marker.read_text().strip():
                return int(marker.read_text().split()[0])
            if self.proc.poll() is not None:
                raise AssertionError("chromium ended early")
            time.sleep(0.1)
        raise AssertionError("chromium never opened its DevTools port")

    def tab_socket_url(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=5) as r:
                for target in json.load(r):
                    if target.get("type") == "page":
                        return target["webSocketDebuggerUrl"]
            time.sleep(0.1)
        raise AssertionError("no page target")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class Tab:
    """Commands and events of one tab's DevTools session."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []
        self.replies = {}

    async def _pump_one(self, timeout):
        msg = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        if "id" in msg:
            self.replies[msg["id"]] = msg
        else:
            self.events.append(msg)

    def send(self, method, **params):
        """Sends a command without waiting for its reply; returns its id."""
        self.next_id += 1
        asyncio.ensure_future(self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params})))
        return self.next_id

    async def reply(self, cid, timeout=15):
        deadline = time.monotonic() + timeout
        while cid not in self.replies:
            await self._pump_one(max(0.01, deadline - time.monotonic()))
        msg = self.replies.pop(cid)
        if "error" in msg:
            raise AssertionError(f"DevTools error: {msg['error']}")
        return msg["result"]

    async def call(self, method, **params):
        return await self.reply(self.send(method, **params))

    async def event(self, method, timeout=15):
        """The first not yet taken event of this kind."""
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == method:
                    return self.events.pop(i)["params"]
            await self._pump_one(max(0.01, deadline - time.monotonic()))

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r["result"].get("value")

    async def wait_loaded(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if await self.evaluate("document.readyState") == "complete":
                return
            await asyncio.sleep(0.05)
        raise AssertionError("the page never finished loading")

    async def screenshot(self, path):
        r = await self.call("Page.captureScreenshot", format="png")
        Path(path).write_bytes(base64.b64decode(r["data"]))


async def open_tab(browser):
    ws = await websockets.connect(browser.tab_socket_url(), max_size=64 * 1024 * 1024)
    tab = Tab(ws)
    await tab.call("Page.enable")
    await tab.call("Runtime.enable")
    # Navigating only now, with events on, so that the load seen is the page's own.
    await tab.call("Page.navigate", url=browser.url)
    await tab.event("Page.loadEventFired", timeout=30)
    return tab
