"""WebSocket peer for the node agent's tests, built on the `websockets` package.

    ws_peer.py server SCENARIO        listens on a free port, prints {"port": N}
    ws_peer.py client URL SCENARIO    connects to URL

Every observation is printed as one JSON line on standard output; the last
line is {"done": true}. Raw frames are written straight to the transport where
a scenario needs bytes that the library itself would never send.
"""

import asyncio
import base64
import json
import struct
import sys

import websockets


def report(**item):
    print(json.dumps(item, ensure_ascii=False), flush=True)


def raw_frame(opcode, payload=b"", fin=True, mask=None, length=None):
    """One frame's bytes; `length` overrides the announced payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


async def wait_closed(ws):
    await ws.wait_closed()
    report(close=[ws.close_code, ws.close_reason])


async def send_fragments_with_ping(ws, parts):
    """Sends `parts` as one fragmented text message with a ping after the first
    fragment; reports whether the pong came back before the last fragment."""
    pong = None

    async def fragments():
        nonlocal pong
        for i, part in enumerate(parts):
            yield part
            if i == 0:
                pong = await ws.ping(b"mid-message")
                await asyncio.wait_for(pong, 5)
                report(pong=True)

    await ws.send(fragments())


# ---- server scenarios (the agent is the client) ----

async def serve_fragments(ws):
    await send_fragments_with_ping(ws, ["Привет, ", "мир", "!"])
    report(message=await ws.recv())
    await wait_closed(ws)


async def serve_close_code(ws):
    await ws.send("hello")
    await ws.close(4001, "bye")
    await wait_closed(ws)


async def serve_masked(ws):
    ws.transport.write(raw_frame(0x1, b"masked", mask=b"\x01\x02\x03\x04"))
    await wait_closed(ws)


async def serve_oversize(ws):
    ws.transport.write(raw_frame(0x1, b"x" * 16, length=1 << 31))
    await wait_closed(ws)


async def serve_long_ping(ws):
    ws.transport.write(raw_frame(0x9, b"p" * 126))
    await wait_closed(ws)


async def serve_big(ws):
    limit = 64 * 1024 * 1024
    await ws.send("a" * (limit + 1))
    await ws.send("b" * limit)
    await ws.send("after")
    report(message=await ws.recv())
    await wait_closed(ws)


async def serve_raw_sequence(ws):
    w = ws.transport.write
    w(raw_frame(0x1, b"lost-", fin=False))
    w(raw_frame(0x1, b"kept"))
    w(raw_frame(0x3, b"reserved opcode"))
    w(raw_frame(0x1, b"\xffok\xe2\x82"))
    w(raw_frame(0xA, b"", fin=False))              # pong without FIN
    w(bytes([0x80 | 0x70 | 0x1, 2]) + b"rs")       # reserved bits set
    w(raw_frame(0x8, b"\x03"))                     # close with a one-byte payload
    try:
        report(message=await ws.recv())
    except websockets.ConnectionClosed:
        pass
    await wait_closed(ws)


async def serve_echo(ws):
    try:
        async for message in ws:
            report(message=message if isinstance(message, str) else message.decode("utf-8", "replace"))
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    report(close=[ws.close_code, ws.close_reason])


async def serve_data(ws):
    """Pyxa Server's data side: answers each http_request with 200 and, as
    body, the JSON of the path and headers it read. A frame that is not
    UTF-8 makes the library close the connection (1007)."""
    try:
        async for message in ws:
            frame = json.loads(message)
            report(frame=frame)
            if frame.get("type") == "http_request":
                seen = json.dumps({"path": frame["path"], "headers": frame["headers"]}, ensure_ascii=False)
                await ws.send(json.dumps({"type": "http_response", "request_id": frame["request_id"],
                                          "status": 200,
                                          "body": base64.b64encode(seen.encode()).decode()}))
    except websockets.ConnectionClosed:
        pass
    report(close=[ws.close_code, ws.close_reason])


SERVER = {
    "fragments": serve_fragments,
    "close_code": serve_close_code,
    "masked": serve_masked,
    "oversize": serve_oversize,
    "long_ping": serve_long_ping,
    "big": serve_big,
    "raw_sequence": serve_raw_sequence,
    "echo": serve_echo,
    "data": serve_data,
}


async def run_server(scenario):
    handler = SERVER[scenario]
    finished = asyncio.get_running_loop().create_future()

    async def serve(ws, path=None):
        report(path=ws.path, host=ws.request_headers.get("Host"))
        try:
            await handler(ws)
        finally:
            if not finished.done():
                finished.set_result(None)

    async with websockets.serve(serve, "127.0.0.1", 0, max_size=None, compression=None,
                                close_timeout=2, ping_interval=None) as server:
        report(port=server.sockets[0].getsockname()[1])
        await asyncio.wait_for(finished, 150)


# ---- client scenarios (the agent is the server) ----

async def client_fragments(ws):
    await send_fragments_with_ping(ws, ["один ", "два ", "три"])
    report(message=await ws.recv())
    await ws.close(1000, "done")
    report(close=[ws.close_code, ws.close_reason])


async def client_unmasked(ws):
    ws.transport.write(raw_frame(0x1, b"not masked"))
    await wait_closed(ws)


async def client_stop(ws):
    report(message=await ws.recv())
    await wait_closed(ws)


CLIENT = {"fragments": client_fragments, "unmasked": client_unmasked, "server_close": client_stop}


async def run_client(url, scenario):
    async with websockets.connect(url, max_size=None, compression=None, close_timeout=2,
                                  ping_interval=None) as ws:
        await CLIENT[scenario](ws)


def main():
    try:
        if sys.argv[1] == "server":
            asyncio.run(run_server(sys.argv[2]))
        else:
            asyncio.run(run_client(sys.argv[2], sys.argv[3]))
    except Exception as e:  # reported, so the test shows why the peer stopped
        report(exception=f"{type(e).__name__}: {e}")
    report(done=True)


if __name__ == "__main__":
    main()
