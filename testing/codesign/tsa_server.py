#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A loopback RFC 3161 time-stamping responder for the signing tests.

  tsa_server.py PKI_DIR WORK_DIR

Listens on 127.0.0.1 on a free port, writes "http://127.0.0.1:PORT/" to
WORK_DIR/url once it accepts connections, and answers every POSTed
application/timestamp-query with `openssl ts -reply` signed by PKI_DIR's
throwaway time-stamping certificate (PKI_DIR/tsa.cnf). Runs until killed.
"""
import http.server
import os
import subprocess
import sys
import tempfile

pki_dir, work_dir = sys.argv[1], sys.argv[2]
openssl = os.environ.get("OPENSSL", "openssl")


class Responder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
            qfile, rfile = os.path.join(tmp, "q.tsq"), os.path.join(tmp, "r.tsr")
            with open(qfile, "wb") as f:
                f.write(query)
            done = subprocess.run(
                [openssl, "ts", "-reply", "-config", os.path.join(pki_dir, "tsa.cnf"),
                 "-queryfile", qfile, "-out", rfile],
                cwd=work_dir, capture_output=True)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(rfile, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, fmt, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Responder)
with open(os.path.join(work_dir, "tsa.serial"), "w") as f:
    f.write("01\n")
url_file = os.path.join(work_dir, "url")
with open(url_file + ".tmp", "w") as f:
    f.write("http://127.0.0.1:%d/\n" % server.server_address[1])
os.replace(url_file + ".tmp", url_file)
server.serve_forever()
