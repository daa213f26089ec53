#!/usr/bin/python3
"""A scripted stand-in for the engine's "stt-session" function and the realtime WebSocket.

Usage: realtime_stub.py SCENARIO_JSON [--tls CERT KEY]

Listens on 127.0.0.1 only. Prints one JSON line per event on standard output; the first is
{"ev": "ready", "http_port": N, "ws_port": M}. The scenario is a JSON object:
  "mint":   {"status": 200, "body": "<raw text>", "delay": seconds}
  "ws":     list of steps run after the handshake, in order:
            {"wait": "append"|"commit", "count": N}   until N such messages arrived in all
            {"send": "<raw text>"} | {"send_binary": "<text>"} | {"ping": true}
            {"sleep": seconds} | {"close": true} (close frame) | {"drop": true} (TCP closed)
  "decline": status   answer the upgrade request with this HTTP status instead
  "hold_handshake": seconds   wait this long before answering the upgrade request
Every client message is logged as {"ev": "recv", "data": ...}; the client's close as
{"ev": "client_close", "code": N}.
"""

import asyncio
import http.server
import json
import ssl
import sys
import threading
import time

import websockets
import websockets.exceptions
import websockets.server

LOCK = threading.Lock()


def log(**event):
    event["t"] = time.monotonic()
    with LOCK:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def make_http_handler(mint):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            log(ev="mint", path=self.path, headers=[[k, v] for k, v in self.headers.items()], body=body)
            time.sleep(mint.get("delay", 0))
            payload = mint.get("body", "").encode()
            self.send_response(mint.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    return Handler


class Peer:
    def __init__(self, ws):
        self.ws = ws
        self.counts = {"append": 0, "commit": 0}
        self.changed = asyncio.Condition()

    async def read_all(self):
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    log(ev="recv_binary", size=len(message))
                    continue
                log(ev="recv", data=message)
                kind = json.loads(message).get("type", "").rsplit(".", 1)[-1]
                async with self.changed:
                    if kind in self.counts:
                        self.counts[kind] += 1
                    self.changed.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass
        log(ev="client_close", code=self.ws.close_code)
        async with self.changed:
            self.changed.notify_all()


async def run_steps(peer, steps):
    ws = peer.ws
    for i, step in enumerate(steps):
        if "wait" in step:
            async with peer.changed:
                await peer.changed.wait_for(lambda: peer.counts[step["wait"]] >= step.get("count", 1))
        elif "send" in step:
            await ws.send(step["send"])
        elif "send_binary" in step:
            await ws.send(step["send_binary"].encode())
        elif "ping" in step:
            await ws.ping()
        elif "sleep" in step:
            await asyncio.sleep(step["sleep"])
        elif "close" in step:
            await ws.close()
        elif "drop" in step:
            ws.transport.abort()
        log(ev="step", i=i)


async def main():
    scenario = json.loads(sys.argv[1])
    tls = None
    if "--tls" in sys.argv:
        k = sys.argv.index("--tls")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[k + 1], sys.argv[k + 2])

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_http_handler(scenario.get("mint", {})))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    async def process_request(path, headers):
        log(ev="handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        await asyncio.sleep(scenario.get("hold_handshake", 0))
        if "decline" in scenario:
            body = b"declined\n"
            return http.HTTPStatus(scenario["decline"]), [("Content-Length", str(len(body)))], body
        return None

    async def handler(ws, path=None):
        peer = Peer(ws)
        reader = asyncio.ensure_future(peer.read_all())
        try:
            await run_steps(peer, scenario.get("ws") or [])
        except websockets.exceptions.ConnectionClosed:
            pass
        await reader

    async with websockets.server.serve(handler, "127.0.0.1", 0, ssl=tls, compression=None,
                                       ping_interval=None, process_request=process_request,
                                       max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        log(ev="ready", http_port=httpd.server_address[1], ws_port=port)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
