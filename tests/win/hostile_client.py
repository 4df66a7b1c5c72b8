#!/usr/bin/python3
"""A hostile network for the agent's Wine tests, from another 127.x address to the agent on 127.0.0.1.

  hostile_client.py PORT resets N FROM        N connections from FROM, each reset right after its handshake
                                              (SO_LINGER {1, 0}, then close)
  hostile_client.py PORT refused N FROM       N connections from FROM, each waiting (up to 5 s) for the agent
                                              to end it; prints how many it ended
  hostile_client.py PORT hold N FROM SECONDS  N silent connections from FROM, each made anew as soon as the
                                              agent ends it, for SECONDS; prints how many were made and how
                                              many the agent ended
  hostile_client.py PORT drip FROM SECONDS    one request sent a byte a second; prints how long the agent
                                              kept the connection
  hostile_client.py PORT guess N FROM SECONDS N connections at once from FROM, each sending requests with a
                                              wrong password one after the other for SECONDS; prints how many
                                              were answered

Every loop is bounded in count and time; the agent's address is always 127.0.0.1.
"""
import select
import socket
import struct
import sys
import time

AGENT = "127.0.0.1"


def connect(port, source, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((AGENT, port))
    return s


def resets(port, n, source):
    made = 0
    for _ in range(n):
        try:
            s = connect(port, source)
        except OSError:
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        made += 1
    print("reset %d connections" % made, flush=True)


def refused(port, n, source):
    ended = 0
    for _ in range(n):
        try:
            s = connect(port, source)
            if s.recv(1) == b"":
                ended += 1
        except ConnectionResetError:
            ended += 1
        except OSError:
            pass
        finally:
            try:
                s.close()
            except (OSError, UnboundLocalError):
                pass
    print("the agent ended %d of %d connections" % (ended, n), flush=True)


def hold(port, n, source, seconds):
    deadline = time.monotonic() + seconds
    held = []
    made = ended = 0
    while time.monotonic() < deadline:
        while len(held) < n and time.monotonic() < deadline:
            try:
                held.append(connect(port, source, timeout=2.0))
                made += 1
            except OSError:
                time.sleep(0.05)
        readable, _, _ = select.select(held, [], [], 0.05)
        for s in readable:
            try:
                data = s.recv(1000)
            except OSError:
                data = b""
            if not data:
                ended += 1
                held.remove(s)
                s.close()
    for s in held:
        s.close()
    print("made %d connections, the agent ended %d" % (made, ended), flush=True)


def drip(port, source, seconds):
    request = b"nbytes=160;id=11;key=x\n;per=60;app=1;sys=1;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;"
    s = connect(port, source)
    start = time.monotonic()
    try:
        for byte in request:
            if time.monotonic() - start > seconds:
                break
            s.send(bytes([byte]))
            readable, _, _ = select.select([s], [], [], 1.0)
            if readable and s.recv(1000) == b"":
                break
    except OSError:
        pass
    print("the agent kept the dripping connection %.1f s" % (time.monotonic() - start), flush=True)
    s.close()


def request(key):
    body = ("id=11;key=%s\n;per=60;app=1;sys=1;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;"
            "wErr=1;eErr=5;wWarn=1;eWarn=5;wInf=0;eInf=0\n" % key).encode()
    return b"nbytes=%d;" % (len(body) + 20) + body


def guess(port, n, source, seconds):
    deadline = time.monotonic() + seconds
    answered = 0
    busy = {}
    tries = 0
    while time.monotonic() < deadline:
        while len(busy) < n:
            try:
                s = connect(port, source, timeout=2.0)
                s.sendall(request("guess%d" % tries))
                tries += 1
                busy[s] = b""
            except OSError:
                time.sleep(0.05)
                break
        readable, _, _ = select.select(list(busy), [], [], 0.05)
        for s in readable:
            try:
                data = s.recv(1000)
            except OSError:
                data = b""
            busy[s] += data
            if b";;" in busy[s]:
                answered += 1
            if not data or b";;" in busy[s]:
                del busy[s]
                s.close()
    for s in busy:
        s.close()
    print("%d wrong passwords answered in %.0f s" % (answered, seconds), flush=True)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    if mode == "resets":
        resets(port, int(sys.argv[3]), sys.argv[4])
    elif mode == "refused":
        refused(port, int(sys.argv[3]), sys.argv[4])
    elif mode == "hold":
        hold(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    elif mode == "guess":
        guess(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    elif mode == "drip":
        drip(port, sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
