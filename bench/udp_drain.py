#!/usr/bin/env python3
# udp_drain.py <count>: binds <count> neighbouring UDP ports of 127.0.0.1,
# prints the first on standard output, closes it and discards whatever
# reaches the ports until killed. The benchmark scripts point ffmpeg's RTP
# output at them, so that its datagrams land somewhere as ours do.
import os
import select
import socket
import sys

count = int(sys.argv[1])
for base in range(40000, 60000, count):
    socks = []
    try:
        for p in range(base, base + count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("127.0.0.1", p))
            socks.append(s)
    except OSError:
        for s in socks:
            s.close()
        continue
    print(base, flush=True)
    break
else:
    sys.exit(1)
os.close(1)
while True:
    for s in select.select(socks, [], [])[0]:
        s.recv(65536)
