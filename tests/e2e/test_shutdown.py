"""The program ended from outside (SIGTERM, SIGINT) while a panel is on
/files and a page is relayed to a websockets server standing in for OBS:
each page is told "going away", OBS gets a normal close, frames under way
arrive whole, the log says why it stopped, and the exit status is 0."""

import asyncio
import os
import re
import shutil
import signal
import tempfile
import unittest

import websockets

import files_support as fs
import kelvane as k
from test_relay import FakeObs, change_line, obs_uri

GOING_AWAY = (1001, "going away")


async def messages_until_closed(ws):
    """Every message a peer still gets, and the close frame it ends with."""
    got = []
    try:
        while True:
            got.append(await ws.recv())
    except websockets.ConnectionClosed as closed:
        return got, closed.rcvd


@unittest.skipIf(k.windows(), "Windows ends programs with console events, not signals")
class EndedFromOutside(unittest.TestCase):
    def _scenario(self, program, sig):
        async def scenario():
            big = os.urandom(8 << 20)
            # Silent, so that what OBS gets is only what the page sent.
            async with FakeObs(echo=False, compression=None, subprotocols=()) as obs:
                address = f"{k.HOST}:{obs.port}"
                page = await websockets.connect(
                    obs_uri(host=k.HOST, port=str(obs.port)), origin=k.PAGE_ORIGIN,
                    max_size=None, open_timeout=10, close_timeout=10, compression=None)
                conn = await obs.connections.get()
                await asyncio.to_thread(program.wait_for_line,
                                        change_line(1, address, k.PAGE_ORIGIN))
                panel = await fs.Panel.open()
                await panel.sync()
                # A large message each way is under way when the signal
                # comes: it arrives whole, before the close, or not at all.
                sends = [asyncio.create_task(conn.send(big)),
                         asyncio.create_task(page.send(big))]
                program.proc.send_signal(sig)
                got, close = await messages_until_closed(page)
                self.assertTrue(all(m == big for m in got), "a cut message reached the page")
                self.assertEqual((close.code, close.reason), GOING_AWAY)
                await asyncio.wait_for(panel._pump, 10)
                told = panel.ws.close_rcvd
                self.assertIsNotNone(told, "the panel got no close frame")
                self.assertEqual((told.code, told.reason), GOING_AWAY)
                await asyncio.wait_for(conn.wait_closed(), 10)
                await asyncio.gather(*sends, return_exceptions=True)
                self.assertTrue(all(m == big for m in obs.received), "a cut message reached OBS")
                self.assertEqual([c.code if c else None for c in obs.closes], [1000])

        k.run(scenario(), 60)

    def test_a_requested_end_says_goodbye_to_every_page(self):
        cases = [
            ("SIGTERM", signal.SIGTERM, "Stopped: asked to end by the system or another program"),
            ("SIGINT", signal.SIGINT, "Stopped: interrupted (Ctrl+C)"),
        ]
        for name, sig, line in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="kelvane-end-")
                self.addCleanup(shutil.rmtree, folder, True)
                program = k.start(self, "--folder", folder)
                self._scenario(program, sig)
                self.assertEqual(program.wait_exit(), 0, program.stderr)
                program.wait_for_line(k.LOG_PREFIX + re.escape(line))
                self.assertTrue(program.stderr_lines[-1].endswith(line), program.stderr)


if __name__ == "__main__":
    unittest.main()
