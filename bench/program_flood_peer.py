#!/usr/bin/env python3
# program_flood_peer.py <dir> <calm-s> <flood-s> <rate>: the far end of
# program_recv_flood.sh. Binds four neighbouring UDP ports of 127.0.0.1 and
# writes the first to <dir>/port. Counts per second the datagrams the program
# sends there. Once the program has sent for <calm-s> seconds, a child sends
# malformed datagrams from the same sockets (the peer's address and ports)
# to every port of the program (listed in <dir>/program-ports, else those it
# sends from) at <rate> a second for <flood-s> seconds: random bytes, short
# ones, and the program's own datagrams truncated or with bytes of the head
# or the block changed. Counting goes on for <calm-s> seconds after. Writes
# <dir>/stats: one line per second, "<phase> <datagrams received>".
# Only 127.0.0.1 is ever sent to; every loop ends by count or time.
import os
import random
import select
import socket
import sys
import time

work, calm_s, flood_s, rate = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
socks = []
for base in range(41000, 60000, 4):
    socks = []
    try:
        for p in range(base, base + 4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("127.0.0.1", p))
            s.setblocking(False)
            socks.append(s)
    except OSError:
        for s in socks:
            s.close()
        continue
    break
with open(os.path.join(work, "port"), "w") as f:
    f.write("%d\n" % base)

sources = {}    # socket index -> the program's address it heard from
templates = {}  # socket index -> recent datagrams from the program
received = 0


def drain(seconds):
    global received
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        for s in select.select(socks, [], [], left)[0]:
            i = socks.index(s)
            for _ in range(256):
                try:
                    d, a = s.recvfrom(65536)
                except BlockingIOError:
                    break
                if a[0] != "127.0.0.1":
                    continue
                received += 1
                sources.setdefault(i, a)
                t = templates.setdefault(i, [])
                t.append(d)
                if len(t) > 256:
                    del t[0]


stats = []


def count(phase, seconds):
    for _ in range(int(seconds)):
        before = received
        drain(1.0)
        stats.append("%s %d" % (phase, received - before))


limit = time.monotonic() + 180
while not sources and time.monotonic() < limit:
    drain(0.5)
if not sources:
    sys.exit("program_flood_peer: nothing arrived from the program")
count("calm", calm_s)

targets = set(sources.values())
try:
    with open(os.path.join(work, "program-ports")) as f:
        targets |= {("127.0.0.1", int(p)) for p in f.read().split()}
except OSError:
    pass
targets = sorted(targets)
rnd = random.Random(31)


def malformed(i):
    k = rnd.randrange(5)
    if k == 0:
        return os.urandom(rnd.randrange(1, 12))
    if k == 1:
        return os.urandom(rnd.randrange(12, 1400))
    t = bytearray(rnd.choice(templates[i]))
    if k == 2:  # the RTP head changed
        for _ in range(2):
            j = rnd.randrange(0, min(len(t), 16))
            t[j] ^= rnd.randrange(1, 256)
    elif k == 3:  # cut short
        t = t[: rnd.randrange(1, len(t) + 1)]
    else:  # bytes of the extension and the block head changed
        for _ in range(3):
            if len(t) > 13:
                t[rnd.randrange(12, min(len(t), 48))] = rnd.randrange(256)
    return bytes(t)


pool = [(socks[i], a, malformed(i)) for i in sources for a in targets for _ in range(1000)]
rnd.shuffle(pool)
child = os.fork()
if child == 0:
    sent = 0
    start = time.monotonic()
    total = int(rate * flood_s)
    while sent < total:
        now = time.monotonic()
        if now - start > flood_s + 5:
            break
        due = int((now - start) * rate)
        while sent < min(due, total):
            s, a, d = pool[sent % len(pool)]
            try:
                s.sendto(d, a)
            except OSError:
                pass
            sent += 1
        time.sleep(0.0005)
    with open(os.path.join(work, "sent"), "w") as f:
        f.write("%d %.2f %s\n" % (sent, time.monotonic() - start, " ".join("%d" % a[1] for a in targets)))
    os._exit(0)
with open(os.path.join(work, "flood-start"), "w") as f:
    f.write("%.3f\n" % time.time())
count("flood", flood_s)
os.waitpid(child, 0)
with open(os.path.join(work, "flood-end"), "w") as f:
    f.write("%.3f\n" % time.time())
count("after", calm_s)
with open(os.path.join(work, "stats"), "w") as f:
    f.write("\n".join(stats) + "\n")
