#!/usr/bin/env python3
"""A small HTTP origin for the data channel's end-to-end tests.

Usage: data_origin.py PORT   (0 picks a free port; the first output line is "port N")

GET  /slow?ms=N&tag=T     answers "tag:T" after N milliseconds
GET  /fast?tag=T          answers "tag:T" at once
GET  /big?bytes=N         N bytes, byte i = i % 251, with a content-length
GET  /trickle?pieces=N&ms=M  chunked: N pieces of 1000 "x", one every M ms
GET  /peer[?drop=1]       "port:N", the asking connection's port; with drop=1
                          the connection is closed after the answer, unannounced
POST /echo                the request body back
anything else             "origin page" with the method and path
"""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, status=200, content_type="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path == "/slow":
            time.sleep(int(q.get("ms", "0")) / 1000)
            self.reply(("tag:" + q.get("tag", "")).encode())
        elif url.path == "/fast":
            self.reply(("tag:" + q.get("tag", "")).encode())
        elif url.path == "/big":
            n = int(q.get("bytes", "0"))
            self.reply(bytes(i % 251 for i in range(n)), content_type="application/octet-stream")
        elif url.path == "/trickle":
            self.send_response(200)
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            try:
                for _ in range(int(q.get("pieces", "10"))):
                    piece = b"x" * 1000
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                    time.sleep(int(q.get("ms", "100")) / 1000)
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
        elif url.path == "/peer":
            self.reply(("port:%d" % self.client_address[1]).encode())
            if q.get("drop"):
                self.close_connection = True  # as an idle time-out would: no "connection: close" sent
        else:
            self.reply(("origin page " + self.command + " " + self.path).encode())

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length)
        if urlsplit(self.path).path == "/echo":
            self.reply(body, content_type="application/octet-stream")
        else:
            self.reply(("origin page POST " + self.path).encode())


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
