"""S3-speaking servers on loopback for the tests, each in a process of its
own: the module holds the interpreter lock for a whole call, so a server
thread in the test process could not answer.

moto's server is a real S3 implementation; `FaultServer` (this file run as a
script) serves files of a folder as objects of any bucket and injects the
fault that the bucket names into the requests of the direct reader (those
without GDAL's User-Agent), logging every request."""
import contextlib
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, process, seconds):
    """True once something listens on the port; False when the server exits first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    raise RuntimeError(f"the S3 server did not start within {seconds} s")


@contextlib.contextmanager
def server_process(args_for_port, attempts=3, seconds=60):
    """Runs the server that args_for_port(port) starts, on a free port, for
    the `with` block, and yields the port. A port taken by another program
    between its choice and the server's bind makes the server exit: another
    port is tried then. Start-up is given a minute for a loaded machine."""
    for _ in range(attempts):
        port = free_port()
        process = subprocess.Popen(args_for_port(port), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            if listening(port, process, seconds):
                break
        except BaseException:
            stop(process)
            raise
        error = process.stderr.read().decode(errors="replace")
    else:
        raise RuntimeError("the S3 server exited at start-up:\n" + error)
    try:
        yield port
    finally:
        stop(process)


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.stderr.close()


def moto_server():
    """Runs moto's S3 server on loopback for the `with` block; yields its port."""
    return server_process(lambda port: [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)])


class FaultServer:
    """Bucket names choose the fault: "ok", "once500" (the first direct
    request of each object gets a 500), "forbidden" (403), "truncated" (every
    direct body cut in half), "norange" (the whole object with 200)."""

    def __init__(self, folder, log):
        self.folder, self.log = str(folder), str(log)
        self._process = server_process(lambda port: [sys.executable, __file__, self.folder, self.log, str(port)])

    def __enter__(self):
        self.port = self._process.__enter__()
        return self

    def __exit__(self, *exc):
        return self._process.__exit__(*exc)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def requests(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def clear(self):
        open(self.log, "w").close()


def _serve(folder, log, port):
    served_once, once_lock = set(), threading.Lock()  # requests are answered on threads of their own

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # else each answer waits for a delayed ACK

        def log_message(self, *args):
            pass

        def _answer(self, with_body):
            headers = {k.lower(): v for k, v in self.headers.items()}
            with open(log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "headers": headers}) + "\n")
            bucket, _, key = self.path.lstrip("/").partition("/")
            path = os.path.join(folder, urllib.parse.unquote(key.partition("?")[0]))
            if not key or "?" in key or not os.path.isfile(path):
                return self._send(404, b"<Error><Code>NoSuchKey</Code></Error>", with_body)
            with open(path, "rb") as f:
                data = f.read()
            direct = "GDAL" not in headers.get("user-agent", "")
            if direct and bucket == "forbidden":
                return self._send(403, b"<Error><Code>AccessDenied</Code></Error>", with_body)
            if direct and bucket == "once500":
                with once_lock:
                    first = self.path not in served_once
                    served_once.add(self.path)
                if first:
                    return self._send(500, b"<Error><Code>InternalError</Code></Error>", with_body)
            byte_range = headers.get("range", "")
            if not byte_range.startswith("bytes=") or (direct and bucket == "norange"):
                return self._send(200, data, with_body)
            a, _, b = byte_range[6:].partition("-")
            first, last = int(a), min(int(b) if b else len(data) - 1, len(data) - 1)
            body = data[first:last + 1]
            extra = {"Content-Range": f"bytes {first}-{last}/{len(data)}"}
            cut = len(body) // 2 if direct and bucket == "truncated" else None
            self._send(206, body, with_body, extra, cut)

        def _send(self, status, body, with_body, extra=None, cut=None):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            if cut is not None:
                self.send_header("Connection", "close")
            self.end_headers()
            if with_body:
                self.wfile.write(body if cut is None else body[:cut])
            if cut is not None:
                self.close_connection = True

        def do_GET(self):
            self._answer(True)

        def do_HEAD(self):
            self._answer(False)

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2], int(sys.argv[3]))
