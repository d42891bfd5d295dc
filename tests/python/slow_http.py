"""A loopback HTTP server with Range support that answers requests for pixel
data (past the first 64 KiB, which hold the file's header) only after a
delay: a source that is slow the way a stalled object store is."""
import http.server
import os
import subprocess
import sys
import threading
import time


def serve_slowly(folder, delay):
    """Serves `folder` on 127.0.0.1; returns the base URL ("http://127.0.0.1:port/")."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _send(self, body_wanted):
            path = os.path.join(folder, self.path.lstrip("/"))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                data = f.read()
            first, last = 0, len(data) - 1
            byte_range = self.headers.get("Range")
            if byte_range and byte_range.startswith("bytes="):
                a, _, b = byte_range[6:].partition("-")
                first = int(a)
                last = min(int(b), len(data) - 1) if b else len(data) - 1
            if body_wanted and last >= 65536:
                time.sleep(delay)
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(last - first + 1))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            if body_wanted:
                self.wfile.write(data[first:last + 1])

        def do_GET(self):
            self._send(True)

        def do_HEAD(self):
            self._send(False)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/"


def start_slow_server(folder, delay):
    """Runs the server in a process of its own, which outlives the caller's
    interpreter shutdown (daemon threads freeze then, and a request to them
    would never be answered); returns the base URL."""
    server = subprocess.Popen([sys.executable, __file__, folder, str(delay)], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    return server.stdout.readline().strip()


if __name__ == "__main__":
    parent = os.getppid()
    url = serve_slowly(sys.argv[1], float(sys.argv[2]))
    print(url, flush=True)
    sys.stdout.close()
    while os.getppid() == parent:  # ends with its parent
        time.sleep(0.2)
