#!/usr/bin/python3
"""Static file server for the download tests, on the loopback address only.

Usage: serve.py DIR PORTFILE
Serves DIR on 127.0.0.1 at a free port and writes that port to PORTFILE
once it is listening. Files whose name starts with "drop-" are announced
with their full length but cut off after half of it (the connection is
closed); files starting with "stall-" send half and then hang for a minute.
"""
import functools
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        path = self.translate_path(self.path)
        name = os.path.basename(path)
        if not (name.startswith('drop-') or name.startswith('stall-')) or not os.path.isfile(path):
            return super().send_head()
        with open(path, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if name.startswith('stall-'):
            time.sleep(60)
        self.close_connection = True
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
