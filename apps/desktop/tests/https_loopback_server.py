"""A loopback HTTPS server for the model download tests.

    https_loopback_server.py --dir DIR --files ROOT

On start it makes a private certificate authority and a server certificate
for 127.0.0.1 with the openssl command line (DIR/ca.pem, DIR/server.pem,
DIR/server.key), listens on 127.0.0.1 at a free port and prints
"port N" on standard output. Every request line is appended to DIR/requests.log
before it is answered.

Paths (FILE is a path below ROOT):
  /files/FILE              the file, with its content length
  /short/FILE              the file, declaring a content length one byte short
  /early/FILE              the file without its last byte and without a
                           content length, then the connection closes
  /nolength/FILE           the file and one byte more, without a content
                           length, then the connection stays open until the
                           client goes away
  /hold/FILE               the file with its content length, sending the first
                           half at once and the rest once DIR/release exists
  /stall/FILE              the head of the file (with its content length),
                           then nothing until the client goes away
  /slow/FILE               the file with its content length, one byte every
                           100 ms (the first at once), until the client goes
                           away
  /status/N                status N with a small body
  /redirect-http/PATH      302 to http://127.0.0.1:PORT/PATH
  /redirect/PATH           302 to https://127.0.0.1:PORT/PATH
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

OPENSSL = "/usr/bin/openssl"


def run(*args):
    subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(directory):
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Murlo test authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "2", "-extfile", ext)
    return pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files_root = "."
    log_path = None
    release_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))

    def read_file(self, relative):
        path = os.path.realpath(os.path.join(self.files_root, relative))
        if not path.startswith(os.path.realpath(self.files_root) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_client_to_leave(self):
        try:
            while self.connection.recv(1):
                pass
        except OSError:
            pass

    def do_GET(self):
        self.record()
        kind, _, rest = self.path.lstrip("/").partition("/")
        port = self.server.server_address[1]
        if kind == "status":
            self.answer(int(rest.split("/")[0]), b"status body\n")
            return
        if kind in ("redirect", "redirect-http"):
            scheme = "https" if kind == "redirect" else "http"
            self.answer(302, b"", [("Location", "%s://127.0.0.1:%d/%s" % (scheme, port, rest))])
            return
        data = self.read_file(rest)
        if data is None:
            self.answer(404, b"not found\n")
            return
        if kind == "files":
            self.answer(200, data)
        elif kind == "short":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data) - 1))
            self.end_headers()
            self.wfile.write(data[:-1])
        elif kind == "hold":
            half = len(data) // 2
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:half])
            self.wfile.flush()
            while not os.path.exists(self.release_path):
                time.sleep(0.02)
            self.wfile.write(data[half:])
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            self.wait_for_client_to_leave()
            self.close_connection = True
        elif kind == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif kind == "early":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[:-1])
            self.close_connection = True
        elif kind == "nolength":
            # Close-delimited body that runs past the file, then stalls: only
            # a client that counts while it reads stops here.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data + b"!")
            self.wfile.flush()
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
        else:
            self.answer(404, b"not found\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--files", required=True)
    args = parser.parse_args()
    pem, key = make_certificates(args.dir)
    Handler.files_root = args.files
    Handler.log_path = os.path.join(args.dir, "requests.log")
    Handler.release_path = os.path.join(args.dir, "release")
    open(Handler.log_path, "w").close()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
