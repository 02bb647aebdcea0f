#!/usr/bin/env python3
"""Local endpoints for the network test (Python 3 standard library only).

  testbed.py [--http] [--https CERT KEY] [--proxy LOG] [--silent] [--garbage]
             [--prosody DIR CERT KEY] [--timeout S]

Every server listens on 127.0.0.1 on a port chosen by the system (prosody on a
free port found first). The first line on standard output is a JSON object
{"http": N, "http404": N, "https": N, "proxy": N, "silent": N, "garbage": N,
"xmpp": N}.
The servers run until standard input closes, SIGTERM or the time-out.
  http     answers GET /site/ with 200 and anything else with 404
  http404  answers every GET with 404 Not Found (started with --http); a 404
           carries a header with ESC and BEL in its value
  https    the same over TLS with the given certificate
  proxy    an HTTP proxy (absolute-URI GET and CONNECT); each request line is
           appended to LOG
  silent   accepts TCP connections and never sends a byte
  garbage  accepts and sends a line that is not XML
  prosody  a prosody XMPP server with its data under DIR
"""

import argparse
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    found = True  # whether /site/ is there

    def do_GET(self):
        here = self.found and self.path.startswith('/site/')
        body = b'<html>site</html>' if here else b'not here'
        self.send_response(200 if here else 404)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        if not here:
            self.send_header('X-Note', 'gone\x1b[2J\x07 for now')  # controls the client must not print
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def pipe(a, b):
    try:
        while True:
            r, _, _ = select.select([a, b], [], [], 30)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


class Proxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def proxy_handler(log_path):
    lock = threading.Lock()

    class P(socketserver.BaseRequestHandler):
        def handle(self):
            c = self.request
            data = b''
            while b'\r\n\r\n' not in data and len(data) < 65536:
                part = c.recv(4096)
                if not part:
                    return
                data += part
            head, _, rest = data.partition(b'\r\n\r\n')
            line = head.split(b'\r\n')[0].decode('latin-1')
            with lock, open(log_path, 'a') as f:
                f.write(line + '\n')
            method, target = line.split(' ')[:2]
            if method == 'CONNECT':
                host, port = target.rsplit(':', 1)
                up = socket.create_connection((host, int(port)), timeout=5)
                c.sendall(b'HTTP/1.0 200 Connection established\r\n\r\n')
                pipe(c, up)
                return
            # GET http://host:port/path HTTP/1.x
            hostport, _, path = target.split('://', 1)[1].partition('/')
            host, _, port = hostport.partition(':')
            up = socket.create_connection((host, int(port or 80)), timeout=5)
            lines = head.split(b'\r\n')[1:]
            fwd = ('%s /%s HTTP/1.0\r\n' % (method, path)).encode() + \
                b''.join(l + b'\r\n' for l in lines if not l.lower().startswith(b'proxy-')) + b'\r\n'
            up.sendall(fwd + rest)
            pipe(c, up)

    return P


def tcp_listener(on_accept):
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(16)
    held = []

    def loop():
        while True:
            c, _ = s.accept()
            held.append(c)
            on_accept(c)
    threading.Thread(target=loop, daemon=True).start()
    return s.getsockname()[1]


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_prosody(d, cert, key):
    port = free_port()
    os.makedirs(os.path.join(d, 'data'), exist_ok=True)
    cfg = os.path.join(d, 'prosody.cfg.lua')
    with open(cfg, 'w') as f:
        f.write('''run_as_root = true
pidfile = "{d}/prosody.pid"; data_path = "{d}/data"
log = {{ info = "{d}/prosody.log" }}
interfaces = {{ "127.0.0.1" }}; c2s_ports = {{ {port} }}
c2s_direct_tls_ports = {{}}; s2s_ports = {{}}
modules_enabled = {{ "roster"; "saslauth"; "tls"; "disco"; "ping"; "presence"; "message"; "iq"; "posix" }}
modules_disabled = {{ "s2s"; "http"; "bosh"; "websocket" }}
c2s_require_encryption = true
authentication = "internal_hashed"; storage = "internal"
VirtualHost "localhost"
  ssl = {{ certificate = "{cert}"; key = "{key}" }}
'''.format(d=d, port=port, cert=cert, key=key))
    proc = subprocess.Popen(['prosody', '-F', '--config', cfg],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=0.5).close()
            return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    proc.kill()
    raise SystemExit('prosody did not start')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--http', action='store_true')
    ap.add_argument('--https', nargs=2, metavar=('CERT', 'KEY'))
    ap.add_argument('--proxy', metavar='LOG')
    ap.add_argument('--silent', action='store_true')
    ap.add_argument('--garbage', action='store_true')
    ap.add_argument('--prosody', nargs=3, metavar=('DIR', 'CERT', 'KEY'))
    ap.add_argument('--timeout', type=float, default=120)
    a = ap.parse_args()

    ports, children = {}, []
    if a.http:
        ports['http'] = serve(Server(('127.0.0.1', 0), Handler))
        ports['http404'] = serve(Server(('127.0.0.1', 0), type('Gone', (Handler,), {'found': False})))
    if a.https:
        srv = Server(('127.0.0.1', 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.https[0], a.https[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        ports['https'] = serve(srv)
    if a.proxy:
        ports['proxy'] = serve(Proxy(('127.0.0.1', 0), proxy_handler(a.proxy)))
    if a.silent:
        ports['silent'] = tcp_listener(lambda c: None)
    if a.garbage:
        ports['garbage'] = tcp_listener(lambda c: c.sendall(b'HTTP/1.0 400 Bad Request\r\n\r\n'))
    if a.prosody:
        proc, ports['xmpp'] = start_prosody(*a.prosody)
        children.append(proc)

    def stop(*_):
        for p in children:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    print(json.dumps(ports), flush=True)
    deadline = time.monotonic() + a.timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([sys.stdin], [], [], 1)
        if r and not sys.stdin.buffer.read1(4096):
            break
    stop()


if __name__ == '__main__':
    main()
