#!/usr/bin/env python3
"""The Python package against its peers, in one run against one sandbox (--keep-alive):

 - get_credit calls a second: zelsms.Client keeping its connection, the C++ ZelSmsClass
   keeping its connection (python_peers credit), and Python's http.client on a kept
   connection making the same request; rounds interleaved, medians shown;
 - COUNT (10,000) requests at once: zelsms.AsyncClient on one asyncio loop beside the C++
   AsyncClient alone (python_peers async), each in a process of its own: seconds until all
   were answered and the process's peak resident memory.

Prints the tables of docs/performance.md.
  python_bench.py SANDBOX PYTHON_PEERS LIBZELSMS [CALLS [ROUNDS [COUNT]]]
"""

from __future__ import annotations

import http.client
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time
import urllib.parse

sandbox_path, peers, library = sys.argv[1:4]
calls = int(sys.argv[4]) if len(sys.argv) > 4 else 5000
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 11
count = int(sys.argv[6]) if len(sys.argv) > 6 else 10_000

os.environ["ZELSMS_LIBRARY"] = library
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bindings" / "python" / "src"))
for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(name, None)

import zelsms  # noqa: E402


def python_package(url: str) -> float:
    with zelsms.Client("demo", "demo", url, keep_alive=True) as client:
        client.get_credit()
        start = time.perf_counter()
        for _ in range(calls):
            client.get_credit()
        return time.perf_counter() - start


def own_cost() -> float:
    """Seconds a call spends in the package itself: get_credit's path with the library's
    function replaced by one that returns at once."""
    import ctypes

    with zelsms.Client("demo", "demo", "http://127.0.0.1:9") as client:
        returns_at_once = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda out, handle: 0)
        n = 100_000
        start = time.perf_counter()
        for _ in range(n):
            client._integer(returns_at_once)
        return (time.perf_counter() - start) / n


def cpp_client(url: str) -> float:
    return float(subprocess.run([peers, "credit", url, str(calls)], check=True, capture_output=True,
                                text=True).stdout)


def http_client(url: str) -> float:
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    body = "username=demo&password=demo"

    def one() -> int:
        connection.request("POST", "/fa/publicapi/getCredit", body=body, headers=headers)
        return int(connection.getresponse().read())

    one()
    start = time.perf_counter()
    for _ in range(calls):
        one()
    elapsed = time.perf_counter() - start
    connection.close()
    return elapsed


ASYNC_CHILD = """
import asyncio, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
import zelsms
url, count = sys.argv[2], int(sys.argv[3])
async def main():
    async with zelsms.AsyncClient("demo", "demo", url, max_queued=count) as client:
        start = time.perf_counter()
        answers = await asyncio.gather(*(client.get_credit() for _ in range(count)))
        assert len(answers) == count
        return time.perf_counter() - start
elapsed = asyncio.run(main())
print(elapsed)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

IDLE_CHILD = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import asyncio, zelsms
zelsms.Client("demo", "demo", "http://127.0.0.1:9").close()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def async_python(url: str):
    source = str(pathlib.Path(__file__).resolve().parents[1] / "bindings" / "python" / "src")
    out = subprocess.run([sys.executable, "-c", ASYNC_CHILD, source, url, str(count)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def async_cpp(url: str):
    out = subprocess.run([peers, "async", url, str(count)], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def idle_python() -> int:
    source = str(pathlib.Path(__file__).resolve().parents[1] / "bindings" / "python" / "src")
    return int(subprocess.run([sys.executable, "-c", IDLE_CHILD, source], check=True, capture_output=True,
                              text=True).stdout)


def main() -> None:
    sandbox = subprocess.Popen([sandbox_path, "--listen", "127.0.0.1:0", "--keep-alive"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    try:
        url = sandbox.stdout.readline().strip()
        sandbox.stdout.readline()
        kinds = {"package": python_package, "cpp": cpp_client, "http.client": http_client}
        seconds = {k: [] for k in kinds}
        order = list(kinds)
        for r in range(rounds):
            # Each kind goes first, second and third in turn, so that none always follows the same one.
            for kind in order[r % 3:] + order[:r % 3]:
                seconds[kind].append(kinds[kind](url))
        rate = {k: calls / statistics.median(v) for k, v in seconds.items()}
        print(f"### `get_credit` calls a second, kept connection ({calls} calls, median of {rounds} "
              "interleaved rounds, sandbox --keep-alive)\n")
        print("| client | calls a second | beside the C++ client |\n|---|---|---|")
        for kind, label in (("package", "`zelsms.Client` (this package, through ctypes)"),
                            ("cpp", "C++ `ZelSmsClass`, `reuseConnection`"),
                            ("http.client", "Python's `http.client`, one `HTTPConnection`")):
            print(f"| {label} | {rate[kind]:,.0f} | {rate[kind] / rate['cpp']:.2f}× |")

        print(f"\nThe package's own part of a call (its Python and the ctypes crossing, around a C function "
              f"that returns at once): {own_cost() * 1e6:.2f} µs.")

        python_runs = [async_python(url) for _ in range(3)]
        cpp_runs = [async_cpp(url) for _ in range(3)]
        idle = idle_python()
        print(f"\n### {count:,} requests at once (median of 3 processes each, sandbox --keep-alive)\n")
        print("| client | seconds until all answered | requests a second | peak resident memory |\n|---|---|---|---|")
        for label, runs in (("`zelsms.AsyncClient`, one asyncio loop", python_runs),
                            ("C++ `AsyncClient` alone", cpp_runs)):
            t = statistics.median(r[0] for r in runs)
            m = statistics.median(r[1] for r in runs)
            print(f"| {label} | {t:.2f} | {count / t:,.0f} | {m / 1024:.1f} MiB |")
        print(f"\n(An idle Python with the package loaded peaks at {idle / 1024:.1f} MiB.)")
    finally:
        sandbox.terminate()
        sandbox.wait()


main()
