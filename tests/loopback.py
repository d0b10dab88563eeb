"""An HTTP server of the test's own on a free loopback port, serving from a thread.

Each request goes to `answer(handler, body)` (the request handler, and the request
body as bytes) which gives (status, content type, body bytes). With an SSL context
the server speaks HTTPS; a client that refuses its certificate is not an error here.
"""
import http.server
import socket
import threading


def free_port():
    """A loopback port where nothing listens (just now)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LoopbackServer:
    def __init__(self, answer, context=None, protocol="HTTP/1.0"):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = protocol

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, kind, data = answer(self, body)
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if context is not None:
            self.httpd.handle_error = lambda request, address: None
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = str(self.httpd.server_address[1])
        self.address = "127.0.0.1:" + self.port
        self.url = ("https://" if context is not None else "http://") + self.address
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
