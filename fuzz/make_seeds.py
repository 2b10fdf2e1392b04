#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/seeds/<name>/:
valid inputs and near-valid ones (cut short, a byte changed, a limit passed).
Run it again after changing it; the files it writes are committed."""
import base64
import gzip
import io
import os
import shutil
import struct
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def put(name, label, data):
    folder = os.path.join(ROOT, name)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, label), "wb") as f:
        f.write(data)


def cutsb(a, b):
    return struct.pack("<HH", a, b)


def cuts(a, b):
    """Two cut points, as text (one character per byte)."""
    return cutsb(a, b).decode("latin-1")


def frame(payload, opcode=1, fin=True, mask=None, rsv=0):
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    m = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def ws_frame():
    key = b"\x01\x02\x03\x04"
    big = frame(b"x" * 300, opcode=2)
    put("ws_frame", "text", b"\x00" + cutsb(1, 3) + frame(b"hello"))
    put("ws_frame", "masked_text", b"\x00" + cutsb(3, 7) + frame(b"hello masked", mask=key))
    put("ws_frame", "fragments", b"\x00" + cutsb(5, 9) + frame(b"par", fin=False) + frame(b"t", opcode=0, fin=False)
        + frame(b"ping", opcode=9) + frame(b"s", opcode=0))
    put("ws_frame", "len16", b"\x00" + cutsb(2, 200) + big)
    put("ws_frame", "len64", b"\x00" + cutsb(9, 12) + b"\x82\x7f" + struct.pack(">Q", 5) + b"abcde")
    put("ws_frame", "close", b"\x00" + cutsb(0, 4) + frame(struct.pack(">H", 1000) + b"bye", opcode=8))
    put("ws_frame", "too_large_small_limit", b"\x90" + cutsb(1, 2) + frame(b"y" * 40))
    put("ws_frame", "too_large_announced", b"\x00" + cutsb(4, 6) + b"\x82\x7f" + struct.pack(">Q", (1 << 30) + 1))
    put("ws_frame", "truncated", b"\x00" + cutsb(1, 2) + frame(b"cut short")[:-3])
    put("ws_frame", "rsv_unknown_opcode", b"\x00" + cutsb(1, 2) + frame(b"r", opcode=3, rsv=7) + frame(b"ok"))


def ws_handshake():
    reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
    put("ws_handshake", "accepted", cuts(10, 40) + reply)
    put("ws_handshake", "accepted_with_frame", cuts(60, 120) + reply + "\x81\x02hi")
    put("ws_handshake", "rejected", cuts(3, 5) + "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    put("ws_handshake", "no_blank_line", cuts(1, 2) + "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")
    put("ws_handshake", "blank_split", cuts(33, 34) + "HTTP/1.1 101 OK\r\n\r\n")
    request = ("GET /wss/data?x=1 HTTP/1.1\r\nHost: central.test\r\nUpgrade: websocket\r\n"
               "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")
    put("ws_handshake", "request", cuts(20, 90) + request)
    put("ws_handshake", "request_bad_version", cuts(7, 8) + request.replace("Version: 13", "Version: 8"))
    put("ws_handshake", "request_bad_header", cuts(7, 8) + request.replace("Host:", "Ho st:"))
    put("ws_handshake", "latin1_status", cuts(1, 1) + b"HTTP/1.1 500 \xc9rreur\r\n\r\n".decode("latin-1"))


def proxy_connect():
    put("proxy_connect", "ok", cuts(5, 20) + "HTTP/1.1 200 Connection established\r\n\r\n")
    put("proxy_connect", "ok_http10_with_tunnel_bytes", cuts(10, 30) + "HTTP/1.0 200 OK\r\nVia: proxy\r\n\r\nHELLO")
    put("proxy_connect", "refused", cuts(3, 9) + "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n")
    put("proxy_connect", "closed_early", cuts(2, 4) + "HTTP/1.1 200 Connection established\r\n")
    put("proxy_connect", "status_word", cuts(1, 2) + "http/1.1 200x\r\n\r\n")
    put("proxy_connect", "latin1", cuts(1, 2) + b"HTTP/1.1 502 Mauvaise passerelle \xe9\r\n\r\n".decode("latin-1"))
    put("proxy_connect", "blank_straddles", cuts(17, 18) + "HTTP/1.1 200 OK\r\n\r\nabc")


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = compression
            info.create_system = 3
            info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()


def zipseeds():
    files = [("bin/", b"", 0o40755), ("bin/tool", b"#!/bin/sh\necho hi\n" * 20, 0o100755),
             ("public/index.html", b"<html></html>\n", 0o100644), ("empty.txt", b"", 0o100644)]
    deflated = zip_bytes(files)
    stored = zip_bytes(files, zipfile.ZIP_STORED)
    put("zip", "deflated", b"\x07" + deflated)
    put("zip", "stored", b"\x00" + stored)
    put("zip", "truncated", b"\x10" + deflated[: len(deflated) // 2] + deflated[-22:])
    bad_crc = bytearray(stored)
    i = bad_crc.find(b"echo")
    bad_crc[i] ^= 1
    put("zip", "bad_crc", b"\x03" + bytes(bad_crc))
    put("zip", "empty_archive", b"\x01" + zip_bytes([]))
    put("zip", "traversal_name", b"\x01" + zip_bytes([("../evil", b"x", 0o100644), ("/abs", b"y", 0o100644)]))


def manifest():
    import hashlib
    a = hashlib.sha256(b"alpha\n").hexdigest()
    b = hashlib.sha256(b"\x00\x01\x02beta").hexdigest()
    put("manifest", "valid", f"# payload\n{a}  a.txt\n{b}  dir/b.bin\n")
    put("manifest", "crlf_upper", f"{a.upper()}  a.txt\r\n")
    put("manifest", "wrong_digest", f"{b}  a.txt\n")
    put("manifest", "leaves_folder", f"{a}  ../a.txt\n{a}  /etc/passwd\n")
    put("manifest", "missing_file", f"{a}  nothing.txt\n")
    put("manifest", "empty", "# only a comment\n\n")
    put("manifest", "one_space", f"{a} a.txt\n")


def body_reader():
    body = '{"login":"ivanov","items":[1,2.5,true,null],"nested":{"a":"\\u0436"}}'
    put("body_reader", "plain", body)
    put("body_reader", "charset_utf16le", b"application/json; charset=utf-16le\x00\x00" + body.encode("utf-16-le"))
    put("body_reader", "charset_utf32", b"application/json;charset=UTF-32\x00\x00" + body.encode("utf-32"))
    put("body_reader", "gzip", b"application/json\x00gzip\x00" + gzip.compress(body.encode(), mtime=0))
    put("body_reader", "deflate", b"application/json\x00deflate\x00" + zlib.compress(body.encode()))
    put("body_reader", "deflate_cut", b"application/json\x00deflate\x00" + zlib.compress(body.encode())[:-6])
    put("body_reader", "latin1", b"application/json; charset=latin1\x00\x00" + body.encode())
    put("body_reader", "not_json_type", b"text/plain\x00\x00" + body.encode())
    put("body_reader", "bad_first_char", b"application/json\x00identity\x00 x" + body.encode())
    put("body_reader", "empty", b"application/json\x00\x00")
    put("body_reader", "bom", b"application/json; charset=utf-8\x00\x00\xef\xbb\xbf" + body.encode())


def settings():
    base = '{"controlPort":8443,"proxy":{"host":"proxy.local","port":3128},"logFile":"node.log"}'
    over = '{"proxy":{"port":"","tls":true},"logFile":null,"extra":[1,2],"controlPort":0}'
    put("settings", "merge", base + "\x00" + over)
    put("settings", "file_only", base)
    put("settings", "not_object", "[1,2,3]")
    put("settings", "broken", '{"a":1,')
    put("settings", "integer_text", "  -9223372036854775808 tail\x00{}")
    put("settings", "integer_overflow", "9223372036854775808\x00{}")
    put("settings", "no_digits", "+x\x00{}")
    put("settings", "merge_over_scalar", '{"a":5}\x00{"a":{"b":1}}')


def http_frame():
    data = bytes((i * 131 + i // 251) & 0xFF for i in range(3000))
    b64 = base64.b64encode(data).decode()
    put("http_frame", "response", '{"type":"http_response","request_id":"1-0a0b0c0d","status":200,'
        '"headers":{"content-type":"text/plain","set-cookie":["a=1","b=2"]},"body":"' + b64 + '"}')
    put("http_frame", "chunk_escaped", '{"type":"http_response_chunk","request_id":"2-00ff00ff","body":"'
        + b64[:40].replace("/", "\\/") + '\\u0041\\u003d\\u003d"}')
    put("http_frame", "body_first_lines", '{"body":"' + b64[:76] + '\\r\\n' + b64[76:300] + '","type":"t"}')
    put("http_frame", "two_bodies", '{"body":[1],"body":"eg==","x":{"body":"nested"}}')
    put("http_frame", "not_base64", '{"type":"t","body":"***"}')
    put("http_frame", "cut_short", '{"type":"t","body":"' + b64[:50])
    # A sequence, as one connection brings it: frames whose members pass the
    # reader's own room, one after another, then small ones.
    statement = "SELECT '" + "s" * 5120 + "'"
    frames = ['{"type":"db_query","request_id":%d,"sql":"%s"}' % (i, statement) for i in range(30)]
    frames.append('{"type":"http_response","request_id":"1-0a0b0c0d","status":200,'
                  '"headers":{"content-security-policy":"' + "p" * 5120 + '"},"body":"b2s="}')
    frames.append('{"type":"hello_ack"}')
    put("http_frame", "sequence", "\0".join(frames))


if __name__ == "__main__":
    if os.path.isdir(ROOT):
        shutil.rmtree(ROOT)
    for make in (ws_frame, ws_handshake, proxy_connect, zipseeds, manifest, body_reader, settings, http_frame):
        make()
    print("seeds written to", ROOT)
