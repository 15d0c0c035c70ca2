#!/usr/bin/python3
"""Static file server for the download tests, on the loopback address only.

Usage: serve.py DIR PORTFILE
Serves DIR on 127.0.0.1 at a free port and writes that port to PORTFILE
once it is listening. A prefix of the requested file name changes how it is
served:
  drop-   announced with its full length, cut off after half of it (the
          connection is closed)
  stall-  announced with its full length; half is sent, then the server
          hangs for a minute
  cut-    no length announced; half is sent and the connection closed, so
          the client cannot tell that anything is missing
  html-   whatever the file, an HTML page with status 200 (a captive portal
          or a web front end in place of the file)
  pair-   sent only once a second request for the same name has arrived, so
          that two clients are certain to download at the same time (500
          after 30 s alone)
"""
import functools
import http.server
import os
import sys
import threading
import time

HTML = (b'<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n'
        b'<body><p>Please sign in to continue.</p></body></html>\n')

barriers = {}
barriers_lock = threading.Lock()


def barrier_for(name):
    with barriers_lock:
        return barriers.setdefault(name, threading.Barrier(2, timeout=30))


class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        path = self.translate_path(self.path)
        name = os.path.basename(path)
        if name.startswith('html-'):
            return self.send_body(HTML, 'text/html')
        special = name.startswith(('drop-', 'stall-', 'cut-', 'pair-'))
        if not special or not os.path.isfile(path):
            return super().send_head()
        with open(path, 'rb') as f:
            body = f.read()
        if name.startswith('pair-'):
            try:
                barrier_for(name).wait()
            except threading.BrokenBarrierError:
                self.send_error(500, 'no second client')
                return None
            return self.send_body(body, 'application/octet-stream')
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        if not name.startswith('cut-'):
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if name.startswith('stall-'):
            time.sleep(60)
        self.close_connection = True
        return None

    def send_body(self, body, content_type):
        self.send_response(200)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return None

    def log_message(self, fmt, *args):
        pass


def main():
    directory, portfile = sys.argv[1], sys.argv[2]
    handler = functools.partial(Handler, directory=directory)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    server.daemon_threads = True
    tmp = portfile + '.tmp'
    with open(tmp, 'w') as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, portfile)
    server.serve_forever()


if __name__ == '__main__':
    main()
