"""Hostile clients of a capture server and a phone beside them.

`Attackers` runs many raw connections on one thread of its own: each sends
its opening bytes, then a step every so often, reads and drops whatever
comes back, and connects again whenever the server closes it. `phone` is a
good client: it loads the page and uploads one photo on one keep-alive
connection, as a phone's browser does, and answers how long each took.

Run alone against a running capture server, it prints the phone's times
under each attack:
  python3 capture_attacks.py http://<host>:<port>/c/<token> <photo.jpg> [seconds per attack]"""

import http.client
import selectors
import socket
import sys
import threading
import time
import urllib.parse

KIB = 1024
# The largest photo the server takes: every attacking upload declares it.
MAX_UPLOAD_BYTES = 41_943_040


def upload_head(path, length):
    return (f"POST {path}/photo HTTP/1.1\r\nHost: phone\r\nContent-Type: image/jpeg\r\n"
            f"X-Quibbet-Rotate: 0\r\nContent-Length: {length}\r\n\r\n").encode()


# The attacks: how many connections, their opening bytes, and the step each
# repeats (bytes, every so many seconds), from the capture path `p`.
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


class Attackers(threading.Thread):
    def __init__(self, address, count, opening, step, every):
        super().__init__(daemon=True)
        self.address = address
        self.count = count
        self.opening = opening
        self.step = step
        self.every = every
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.connects = 0
        self.closed_by_server = 0
        self.established = threading.Event()

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(self.address)
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return
        self.connects += 1
        state = {"out": bytearray(self.opening), "next": time.monotonic() + (self.every or 0)}
        self.selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, state)

    def close_one(self, sock):
        self.selector.unregister(sock)
        sock.close()
        self.closed_by_server += 1

    def run(self):
        for _ in range(self.count):
            self.open_one()
        reopen_at = []
        while not self.stopping.is_set():
            now = time.monotonic()
            for key in list(self.selector.get_map().values()):
                state = key.data
                if self.step is not None and now >= state["next"]:
                    state["out"] += self.step
                    state["next"] = now + self.every
                wanted = selectors.EVENT_READ | (selectors.EVENT_WRITE if state["out"] else 0)
                if key.events != wanted:
                    self.selector.modify(key.fileobj, wanted, state)
            for key, events in self.selector.select(timeout=0.05):
                sock, state = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_WRITE and state["out"]:
                        sent = sock.send(state["out"])
                        del state["out"][:sent]
                    if events & selectors.EVENT_READ:
                        if not sock.recv(65536):
                            raise ConnectionError
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.close_one(sock)
                    reopen_at.append(time.monotonic() + 0.05)
            if not self.established.is_set() and all(not k.data["out"] for k in self.selector.get_map().values()):
                self.established.set()
            now = time.monotonic()
            due = [t for t in reopen_at if t <= now]
            reopen_at = [t for t in reopen_at if t > now]
            for _ in due:
                self.open_one()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()

    def stop(self):
        self.stopping.set()
        self.join()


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


def attacks(path):
    return [
        ("four slow uploads", slow_uploads(path)),
        ("40 stalled uploads", stalled_uploads(path, 40)),
        ("500 stalled uploads", stalled_uploads(path, 500)),
        ("64 idle keep-alive connections", idle_keep_alive(path)),
    ]


def run_alone(url, photo_path, seconds):
    parsed = urllib.parse.urlparse(url)
    with open(photo_path, "rb") as f:
        photo = f.read()
    for name, attack in attacks(parsed.path):
        attackers = Attackers((parsed.hostname, parsed.port), **attack)
        attackers.start()
        attackers.established.wait(30)
        began = time.monotonic()
        print(f"{name}:", flush=True)
        while time.monotonic() - began < seconds:
            time.sleep(2)
            at = time.monotonic() - began
            try:
                page, upload, status, body = phone(parsed.hostname, parsed.port, parsed.path, photo)
                print(f"  at {at:5.1f} s: page {page:6.2f} s, upload {upload:6.2f} s ({status} {body})", flush=True)
            except Exception as e:  # noqa: BLE001 - a figure to print, whatever went wrong
                print(f"  at {at:5.1f} s: failed: {e!r}", flush=True)
        attackers.stop()
        print(f"  attackers connected {attackers.connects} times, closed by the server {attackers.closed_by_server}",
              flush=True)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    run_alone(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 30)
