"""An HTTPS update host for the updater's tests, on 127.0.0.1 only.

    update_server.py ROOT [PORT]

Makes a certificate authority (ROOT/ca.pem) and a certificate for 127.0.0.1 signed by it, then
serves ROOT/www on PORT (a free one when none is given) and writes the port to ROOT/port once it
listens. Every request's path is appended to ROOT/requests.log.

A file www/<path>.trickle holding "RATE LENGTH" makes <path> a trickle: spaces at RATE bytes a
second, with LENGTH declared as its Content-Length ("-" declares none), until LENGTH is sent, the
client goes away or ten minutes pass.
"""
import functools
import http.server
import os
import ssl
import subprocess
import sys
import time

root = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0


def p(name):
    return os.path.join(root, name)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
run('/usr/bin/openssl', 'req', '-x509', *ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2',
    '-subj', '/CN=Updater Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
run('/usr/bin/openssl', 'req', *ec, '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=127.0.0.1')
with open(p('server.ext'), 'w') as f:
    f.write('subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n')
run('/usr/bin/openssl', 'x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('server.pem'), '-days', '2', '-extfile', p('server.ext'))


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(p('requests.log'), 'a') as log:
            log.write(self.path + '\n')
        trickle = os.path.join(p('www'), self.path.lstrip('/').split('?')[0] + '.trickle')
        if not os.path.isfile(trickle):
            return super().do_GET()
        with open(trickle) as f:
            rate, length = f.read().split()
        rate = int(rate)
        length = None if length == '-' else int(length)
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        if length is not None:
            self.send_header('Content-Length', str(length))
        self.end_headers()
        sent, step, ends = 0, max(rate // 10, 1), time.monotonic() + 600
        try:
            while (length is None or sent < length) and time.monotonic() < ends:
                chunk = step if length is None else min(step, length - sent)
                self.wfile.write(b' ' * chunk)
                self.wfile.flush()
                sent += chunk
                time.sleep(chunk / rate)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


httpd = http.server.ThreadingHTTPServer(('127.0.0.1', port), functools.partial(Handler, directory=p('www')))
httpd.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(p('server.pem'), p('server.key'))
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
with open(p('port.tmp'), 'w') as f:
    f.write(str(httpd.server_address[1]))
os.rename(p('port.tmp'), p('port'))
httpd.serve_forever()
