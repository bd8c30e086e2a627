"""Hostile clients of a capture server and a phone beside them.

`Attackers` runs many raw connections in a process of its own (so that the
phone, timed in this one, never waits for it): each sends its opening bytes,
then a step every so often, reads and drops whatever comes back (unless it
never reads), and connects again whenever the server closes it. The
connections may come from many loopback addresses: the capture server
listens on every interface, so a client can bind its end to any 127.x
address and look like another machine. `phone` is a good client: it loads
the page and uploads one photo on one keep-alive connection, as a phone's
browser does, and answers how long each took; `phone_rounds` does that every
few seconds for a while.

Run alone against a running capture server, it prints the phone's times
under each attack:
  python3 capture_attacks.py http://<host>:<port>/c/<token> <photo.jpg> [seconds per attack]"""

import http.client
import multiprocessing
import resource
import selectors
import socket
import sys
import time
import urllib.parse

KIB = 1024
MIB = 1024 * KIB
# The largest photo the server takes: every attacking upload declares it.
MAX_UPLOAD_BYTES = 41_943_040
# 39 addresses besides the phone's, as many machines on one network.
SPREAD = [f"127.0.0.{i}" for i in range(2, 41)]
# A request head that a slow client sends one byte at a time: never whole.
SLOW_HEAD = b"GET /nope HTTP/1.1\r\nHost: phone\r\nX-Slow: " + b"a" * 16_000


def upload_head(path, length):
    return (f"POST {path}/photo HTTP/1.1\r\nHost: phone\r\nContent-Type: image/jpeg\r\n"
            f"X-Quibbet-Rotate: 0\r\nContent-Length: {length}\r\n\r\n").encode()


# The attacks: how many connections, their opening bytes, and the step each
# repeats (bytes, or a function of the step's number; every so many seconds,
# 0 for as fast as the server takes them), from the capture path `p`.
def slow_uploads(p):
    """Four uploads holding the token, each sending 16 KiB every 9.5 s."""
    return dict(count=4, opening=upload_head(p, MAX_UPLOAD_BYTES) + b"x" * (16 * KIB), step=b"x" * (16 * KIB), every=9.5)


def stalled_uploads(p, count):
    """Uploads that send 16 KiB of their body and nothing more."""
    return dict(count=count, opening=upload_head(p, MAX_UPLOAD_BYTES) + b"x" * (16 * KIB), step=None, every=None)


def idle_keep_alive(p):
    """64 keep-alive connections without the token, each asking for a page
    that does not exist every 20 s."""
    ask = b"GET /nope HTTP/1.1\r\nHost: phone\r\n\r\n"
    return dict(count=64, opening=ask, step=ask, every=20.0)


def busy_keep_alive(p):
    """300 keep-alive connections over 39 addresses (at most 8 each) without
    the token, each asking for a page that does not exist every 1.5 s."""
    ask = b"GET /nope HTTP/1.1\r\nHost: phone\r\n\r\n"
    return dict(count=300, opening=ask, step=ask, every=1.5, sources=SPREAD)


def slow_heads(p, count):
    """Connections over 39 addresses, each sending its request head one byte a second."""
    return dict(count=count, opening=SLOW_HEAD[:1], step=lambda n: SLOW_HEAD[n:n + 1], every=1.0, sources=SPREAD)


def unread_pipelines(p):
    """Eight connections holding the token, each pipelining 20,000 empty
    uploads with a 2 KB receive buffer, never reading an answer."""
    return dict(count=8, opening=upload_head(p, 0) * 20_000, step=None, every=None, reads=False, rcvbuf=2048,
                established_after=64 * KIB)


def memory_holders(p):
    """Four uploads holding the token that declare 40 MiB, send 16 MiB + 1
    at once (enough for their bodies to claim 40 MiB each), then 70 KiB every 9 s."""
    return dict(count=4, opening=upload_head(p, MAX_UPLOAD_BYTES) + b"x" * (16 * MIB + 1), step=b"x" * (70 * KIB),
                every=9.0)


def empty_lines(p):
    """64 connections sending empty lines (CRLF) as fast as they can."""
    lines = b"\r\n" * (32 * KIB)
    return dict(count=64, opening=lines, step=lines, every=0)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


class Attackers:
    """`count` connections to `address` in a process of their own, from
    `sources` in turn (the loopback address when none); `start`, then wait
    for `established` (every opening out, or its first `established_after`
    bytes), `stop` when done."""

    def __init__(self, address, count, opening, step=None, every=None, sources=None, reads=True, rcvbuf=None,
                 established_after=None):
        self.address = address
        self.count = count
        self.opening = opening
        self.step = step
        self.every = every
        self.sources = sources or [None]
        self.reads = reads
        self.rcvbuf = rcvbuf
        self.established_after = min(len(opening), established_after or len(opening))
        context = multiprocessing.get_context("fork")
        self.established = context.Event()
        self.stopping = context.Event()
        self._connects = context.Value("q", 0)
        self._closed = context.Value("q", 0)
        self._sent = context.Value("q", 0)
        self.process = context.Process(target=self.run, daemon=True)

    @property
    def connects(self):
        return self._connects.value

    @property
    def closed_by_server(self):
        return self._closed.value

    @property
    def bytes_sent(self):
        """What the server took in from them, every connection together."""
        return self._sent.value

    def start(self):
        self.process.start()

    def stop(self):
        self.stopping.set()
        self.process.join(30)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    def next_step(self, state):
        state["steps"] += 1
        return self.step(state["steps"]) if callable(self.step) else self.step

    def open_one(self, selector, n):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if self.rcvbuf:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            source = self.sources[n % len(self.sources)]
            if source:
                sock.bind((source, 0))
            sock.setblocking(False)
            sock.connect(self.address)
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return False
        self._connects.value += 1
        state = {"n": n, "out": bytearray(self.opening), "off": 0, "sent": 0, "steps": 0,
                 "next": time.monotonic() + (self.every or 0)}
        selector.register(sock, selectors.EVENT_WRITE, state)
        return True

    def send_some(self, sock, state):
        out = state["out"]
        with memoryview(out) as view:
            sent = sock.send(view[state["off"]:state["off"] + 4 * MIB])
        state["off"] += sent
        state["sent"] += sent
        self._sent.value += sent
        if state["off"] >= len(out):
            out.clear()
            state["off"] = 0
        elif state["off"] > MIB:
            del out[:state["off"]]
            state["off"] = 0

    def run(self):
        raise_descriptor_limit(self.count + 256)
        selector = selectors.DefaultSelector()
        parked = []  # connections that neither read nor have anything to send
        reopen = []  # (when, connection number)
        for n in range(self.count):
            if not self.open_one(selector, n):
                reopen.append((time.monotonic() + 0.05, n))

        def closed(sock, state):
            selector.unregister(sock)
            sock.close()
            self._closed.value += 1
            reopen.append((time.monotonic() + 0.05, state["n"]))

        while not self.stopping.is_set():
            now = time.monotonic()
            for key in list(selector.get_map().values()):
                sock, state = key.fileobj, key.data
                if self.step is not None and now >= state["next"]:
                    if self.every or not state["out"]:
                        state["out"] += self.next_step(state)
                    state["next"] = now + self.every
                wanted = (selectors.EVENT_READ if self.reads else 0) | (selectors.EVENT_WRITE if state["out"] else 0)
                if wanted == 0:
                    selector.unregister(sock)
                    parked.append((sock, state))
                elif key.events != wanted:
                    selector.modify(sock, wanted, state)
            for key, events in selector.select(timeout=0.05):
                sock, state = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_WRITE and state["out"]:
                        self.send_some(sock, state)
                    if events & selectors.EVENT_READ and not sock.recv(65536):
                        raise ConnectionError
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed(sock, state)
            # Every connection was opened, and those open now have their opening out.
            if not self.established.is_set() and self._connects.value >= self.count and all(
                    k.data["sent"] >= self.established_after for k in selector.get_map().values()):
                self.established.set()
            now = time.monotonic()
            if self.step is not None:
                for sock, state in [p for p in parked if now >= p[1]["next"]]:
                    parked.remove((sock, state))
                    selector.register(sock, selectors.EVENT_WRITE, state)
            due = [n for when, n in reopen if when <= now]
            reopen = [(when, n) for when, n in reopen if when > now]
            for n in due:
                if not self.open_one(selector, n):
                    reopen.append((now + 0.05, n))
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        for sock, _ in parked:
            sock.close()
        selector.close()


def phone(host, port, path, photo, timeout=60):
    """Loads the page, then uploads `photo` on the same keep-alive
    connection (on a new one when the server has closed it meanwhile, as a
    browser does): (seconds for the page, seconds for the upload, upload
    status, upload body)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    conn.request("GET", path)
    page = conn.getresponse()
    page_body = page.read()
    page_took = time.monotonic() - started
    if page.status != 200 or b"<html" not in page_body:
        raise AssertionError(f"page answered {page.status}")
    started = time.monotonic()
    headers = {"Content-Type": "image/jpeg", "X-Quibbet-Rotate": "0"}
    try:
        conn.request("POST", path + "/photo", body=photo, headers=headers)
        reply = conn.getresponse()
    except (ConnectionError, http.client.RemoteDisconnected):
        conn.close()
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
        conn.request("POST", path + "/photo", body=photo, headers=headers)
        reply = conn.getresponse()
    body = reply.read().decode()
    conn.close()
    return page_took, time.monotonic() - started, reply.status, body


def phone_rounds(host, port, path, photo, seconds, every=3.0, timeout=60):
    """The phone's rounds (page, then upload) begun every `every` seconds
    for `seconds`: for each, (page seconds, upload seconds, status, body),
    or the exception that ended it."""
    rounds = []
    ends = time.monotonic() + seconds
    while time.monotonic() < ends:
        began = time.monotonic()
        try:
            rounds.append(phone(host, port, path, photo, timeout))
        except Exception as e:  # noqa: BLE001 - the caller judges every failure alike
            rounds.append(e)
        time.sleep(max(0.0, began + every - time.monotonic()))
    return rounds


def attacks(path):
    """The attacks of the earlier round: from one address, no token or a
    few uploads."""
    return [
        ("four slow uploads", slow_uploads(path)),
        ("40 stalled uploads", stalled_uploads(path, 40)),
        ("500 stalled uploads", stalled_uploads(path, 500)),
        ("64 idle keep-alive connections", idle_keep_alive(path)),
    ]


def crowds(path):
    """Attacks from many addresses, or holding the token."""
    return [
        ("300 keep-alive connections never quiet", busy_keep_alive(path)),
        ("300 slow heads", slow_heads(path, 300)),
        ("1,300 slow heads", slow_heads(path, 1300)),
        ("8 never-reading pipelines of empty uploads", unread_pipelines(path)),
        ("4 slow uploads holding the body memory", memory_holders(path)),
        ("64 floods of empty lines", empty_lines(path)),
    ]


def attack_address(port):
    """Where the attackers connect: the server listens on every interface,
    so a loopback address reaches it from any 127.x source."""
    return ("127.0.0.1", port)


def run_alone(url, photo_path, seconds):
    parsed = urllib.parse.urlparse(url)
    with open(photo_path, "rb") as f:
        photo = f.read()
    for name, attack in attacks(parsed.path) + crowds(parsed.path):
        attackers = Attackers(attack_address(parsed.port), **attack)
        attackers.start()
        attackers.established.wait(30)
        print(f"{name}:", flush=True)
        for r in phone_rounds(parsed.hostname, parsed.port, parsed.path, photo, seconds):
            if isinstance(r, Exception):
                print(f"  failed: {r!r}", flush=True)
            else:
                print(f"  page {r[0]:6.2f} s, upload {r[1]:6.2f} s ({r[2]} {r[3]})", flush=True)
        attackers.stop()
        print(f"  attackers connected {attackers.connects} times, closed by the server {attackers.closed_by_server}",
              flush=True)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    run_alone(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 30)
