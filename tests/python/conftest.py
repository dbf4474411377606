"""Fixtures of the Python package's tests: the real zelsms-sandbox on a free loopback port,
as tests/support/SandboxProcess starts it for the C++ tests.

CTest sets ZELSMS_SANDBOX (the built sandbox) and ZELSMS_LIBRARY (the shared build of the
library); PYTHONPATH points at bindings/python/src.
"""

from __future__ import annotations

import http.server
import os
import selectors
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from typing import Iterator, List

import pytest


class Sandbox:
    """One zelsms-sandbox process; its standard error (the request log) kept in a file."""

    def __init__(self, *arguments: str) -> None:
        program = os.environ.get("ZELSMS_SANDBOX")
        if not program:
            pytest.skip("ZELSMS_SANDBOX does not name the sandbox program (CTest sets it)")
        self._log = tempfile.NamedTemporaryFile(prefix="zelsms-sandbox-pytest-", delete=False)
        self.process = subprocess.Popen(
            [program, "--listen", "127.0.0.1:0", *arguments],
            stdout=subprocess.PIPE,
            stderr=self._log,
            stdin=subprocess.DEVNULL,
        )
        lines = self._read_lines(2, timeout=10.0)
        if len(lines) < 2:
            self.stop(signal.SIGKILL)
            raise RuntimeError("the sandbox did not say where it listens")
        self.url = lines[0]
        self.account_line = lines[1]

    def _read_lines(self, count: int, timeout: float) -> List[str]:
        assert self.process.stdout is not None
        lines: List[str] = []
        pending = b""
        until = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while len(lines) < count:
                left = until - time.monotonic()
                if left <= 0 or not selector.select(left):
                    break
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    break
                if byte == b"\n":
                    lines.append(pending.decode())
                    pending = b""
                else:
                    pending += byte
        return lines

    @property
    def port(self) -> int:
        return urllib.parse.urlsplit(self.url).port or 80

    def log(self) -> str:
        with open(self._log.name, encoding="utf-8", errors="replace") as file:
            return file.read()

    def add_received(self, sender: str, message: str) -> None:
        """A received message, by the sandbox's own POST /sandbox/receive."""
        body = urllib.parse.urlencode({"sender": sender, "message": message}).encode()
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url + "/sandbox/receive", data=body, timeout=10) as answer:
            answer.read()

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self._log.close()
        try:
            os.unlink(self._log.name)
        except FileNotFoundError:
            pass


@pytest.fixture
def sandbox() -> Iterator[Sandbox]:
    """A sandbox of the test's own, with the demo account."""
    running = Sandbox()
    yield running
    running.stop()


@pytest.fixture
def keep_alive_sandbox() -> Iterator[Sandbox]:
    running = Sandbox("--keep-alive")
    yield running
    running.stop()


@pytest.fixture
def dead_url() -> str:
    """A loopback address where nothing listens: a port that was just free."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture(autouse=True)
def _no_proxy(monkeypatch: pytest.MonkeyPatch) -> None:
    # libcurl honours the proxy variables; the tests talk to loopback only.
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def silent_url() -> Iterator[str]:
    """A loopback port that takes connections (the kernel completes them) and never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


class HoldingServer:
    """A loopback server that reads each request and never answers: `requests` counts those
    that arrived whole (head and body), so that a test knows a request is on the wire."""

    def __init__(self) -> None:
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._held: List[socket.socket] = []
        self._arrived = threading.Semaphore(0)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return  # closed
            self._held.append(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection: socket.socket) -> None:
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(body) < length:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                body += chunk
        except OSError:
            return
        self._arrived.release()

    def wait_for_request(self, timeout: float = 30.0) -> bool:
        return self._arrived.acquire(timeout=timeout)

    def close(self) -> None:
        self._listener.close()
        for connection in self._held:
            connection.close()


@pytest.fixture
def holding_server() -> Iterator[HoldingServer]:
    server = HoldingServer()
    yield server
    server.close()


class _Echo(http.server.BaseHTTPRequestHandler):
    """Answers 200 with "echo: " and the request's query and body, as a misconfigured proxy
    in the gateway's place might."""

    def _echo(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        query = urllib.parse.urlsplit(self.path).query.encode()
        answer = b"echo: " + query + body
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = _echo
    do_POST = _echo

    def log_message(self, *arguments) -> None:
        pass


@pytest.fixture
def echo_url() -> Iterator[str]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Echo)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
