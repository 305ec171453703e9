#!/usr/bin/env python3
"""A stand-in update server for the demo: serves a folder over HTTP/1.1 on 127.0.0.1 only.

    demo-server.py DOCROOT [--port 8917] [--rate BYTES_PER_SECOND]

GET and HEAD of plain files, with Content-Length; folders and missing files are 404. Bodies are
sent no faster than --rate (default 4 MB/s, 0 for no limit) so that a download is long enough
to watch. One short line per request goes to stderr, and one more when a body has been sent.
"""
import argparse
import http.server
import os
import sys
import time

CHUNK = 64 * 1024


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelmoraDemo/1.0"
    rate = 4_000_000  # bytes per second; 0 means unthrottled

    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".asp": "text/plain",
        ".exe": "application/octet-stream",
    }

    def version_string(self):
        return self.server_version  # without the Python version

    def send_head(self):
        # Plain files only: no folder listings, no redirects to a trailing slash.
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404, "Not Found")
            return None
        return super().send_head()

    def copyfile(self, source, outputfile):
        started = time.monotonic()
        sent = 0
        while True:
            data = source.read(CHUNK)
            if not data:
                break
            outputfile.write(data)
            sent += len(data)
            if self.rate > 0:
                ahead = sent / self.rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        sys.stderr.write(f"demo-server: sent {sent} bytes of {self.path} "
                         f"in {time.monotonic() - started:.1f} s\n")

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def log_request(self, code="-", size="-"):
        sys.stderr.write(f"demo-server: {self.command} {self.path} {code}\n")

    def log_error(self, format, *args):
        pass  # the request line with its status says enough

    def log_message(self, format, *args):
        sys.stderr.write("demo-server: " + (format % args) + "\n")


def main():
    parser = argparse.ArgumentParser(description="Static file server for the Pelmora demo.")
    parser.add_argument("docroot", help="folder to serve")
    parser.add_argument("--port", type=int, default=8917, help="port on 127.0.0.1 (default 8917)")
    parser.add_argument("--rate", type=int, default=4_000_000,
                        help="body bytes per second, 0 for no limit (default 4000000)")
    args = parser.parse_args()
    if not os.path.isdir(args.docroot):
        parser.error(f"no such folder: {args.docroot}")
    if args.rate < 0:
        parser.error("--rate must be 0 or more")

    Handler.rate = args.rate
    docroot = os.path.abspath(args.docroot)

    def handler(*a, **kw):
        return Handler(*a, directory=docroot, **kw)

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    http.server.ThreadingHTTPServer.daemon_threads = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    sys.stderr.write(f"demo-server: serving {docroot} on http://127.0.0.1:{args.port}/ "
                     f"at {args.rate or 'unlimited'} bytes/s\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
