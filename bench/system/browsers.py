#!/usr/bin/python3
"""N browsers with the gateway's page open, as the page polls: each second
/api/status and a page of /api/registers, every other second the new events
and the new samples of its trend, every tenth the whole trend again (as when
a series is picked). Each browser is a process of its own (no lock shared
between their clocks) with one kept-alive connection, started a fraction of
a second apart. Half a second after each round it asks for the floor: the
events after a sequence number far ahead, a small answer that is the same
every time and costs the gateway next to nothing, asked as /api/status is
(the first request after a wait), so that its time is what any answer
costs on this machine. Until SIGTERM; then one JSON line with each kind's
count, p50, p99 and largest time in us (client side: request sent to answer
read) and the failures.

  browsers.py PORT N REGISTER
"""
import json
import multiprocessing
import signal
import socket
import statistics
import sys
import time

port, count, register = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
stop = multiprocessing.Event()
times = {}  # kind -> [us], of this process's browser
failed = [0]
FLOOR = "/api/events?after=999999999999"


class Conn:
    """One kept-alive HTTP/1.1 connection on a plain socket: the client's
    own time per request stays small beside the server's."""

    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def get(self, path):
        self.s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        while b"\r\n\r\n" not in self.buf:
            self.more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = next(int(l.split(b":", 1)[1]) for l in lines if l.lower().startswith(b"content-length:"))
        while len(self.buf) < length:
            self.more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), body

    def more(self):
        got = self.s.recv(262144)
        if not got:
            raise OSError("closed")
        self.buf += got

    def close(self):
        self.s.close()


def fetch(conn, kind, path):
    t0 = time.perf_counter_ns()
    try:
        status, body = conn.get(path)
        ok = status == 200
    except (OSError, ValueError, StopIteration):
        ok, body = False, b""
    us = (time.perf_counter_ns() - t0) / 1000
    if ok:
        times.setdefault(kind, []).append(us)
    else:
        failed[0] += 1
    return json.loads(body) if ok else None


def browser(k, results):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the parent says when
    time.sleep(k / count)
    conn = Conn()
    last_event, last_sample, n = 0, 0, 0
    t = time.monotonic()
    while not stop.is_set():
        fetch(conn, "status", "/api/status")
        fetch(conn, "registers", "/api/registers?start=0&count=100")
        if n % 2 == 0:
            e = fetch(conn, "events", f"/api/events?after={last_event}")
            if e:
                last_event = e["last"]
            h = fetch(conn, "history new", f"/api/history?register={register}&since={last_sample}")
            if h and h["samples"]:
                last_sample = h["samples"][-1][0]
        if n % 10 == 0:
            fetch(conn, "history whole", f"/api/history?register={register}")
        n += 1
        if stop.wait(max(0.0, t + 0.5 - time.monotonic())):
            break
        fetch(conn, "floor", FLOOR)
        t += 1.0
        stop.wait(max(0.0, t - time.monotonic()))
    conn.close()
    results.put((times, failed[0]))


asked = []


def done(*_):
    asked.append(1)  # a plain flag: the handler takes no lock


signal.signal(signal.SIGTERM, done)
results = multiprocessing.Queue()
procs = [multiprocessing.Process(target=browser, args=(k, results)) for k in range(count)]
for pr in procs:
    pr.start()
print("ready", flush=True)
while not asked:
    time.sleep(0.2)
stop.set()
merged, bad = {}, 0
for _ in procs:
    got, f = results.get(timeout=20)
    bad += f
    for kind, v in got.items():
        merged.setdefault(kind, []).extend(v)
for pr in procs:
    pr.join(10)
out = {"what": "browsers", "failed": bad}
for kind, v in sorted(merged.items()):
    v.sort()
    out[kind] = {"n": len(v), "p50_us": statistics.median(v), "p99_us": v[min(len(v) - 1, int(0.99 * len(v)))],
                 "max_us": v[-1]}
print(json.dumps(out), flush=True)
