"""A time-stamp server (RFC 3161 over HTTP) on 127.0.0.1 for the package test's signing: each POSTed
request is answered by `openssl ts -reply` with the settings in CONFIG (the test's time-stamping key).

    python3 time_stamp_server.py CONFIG PORT_FILE

Listens on an ephemeral port, written to PORT_FILE; serves until it is ended, each request within 30 s.
"""
import http.server
import os
import subprocess
import sys
import tempfile

config, port_file = sys.argv[1], sys.argv[2]


class TimeStamp(http.server.BaseHTTPRequestHandler):
    timeout = 30

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, 'query.tsq')
            reply_file = os.path.join(work, 'reply.tsr')
            with open(query_file, 'wb') as f:
                f.write(query)
            made = subprocess.run(['openssl', 'ts', '-reply', '-config', config, '-queryfile', query_file,
                                   '-out', reply_file], capture_output=True, timeout=30)
            if made.returncode != 0:
                sys.stderr.write(made.stderr.decode(errors='replace'))
                self.send_error(500, 'openssl ts -reply failed')
                return
            with open(reply_file, 'rb') as f:
                reply = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), TimeStamp)
with open(port_file + '.new', 'w') as f:
    f.write('%d\n' % server.server_port)
os.rename(port_file + '.new', port_file)
server.serve_forever()
