#!/usr/bin/env python3
"""A call's first RTP packet after the stack sat idle.

Starts the stack's test peer (tests/sipstack/sipstack_peer, answering calls by itself), lets it
sit idle, then calls it with a few lines of SIP over UDP (PCMU) and times, from this side: the
INVITE to the 200 answer, and the 200 answer to the first RTP packet the peer sends. With several
peer programs (before and after a change) the calls alternate between them, so that both see the
same load of the machine; medians are printed per peer.

Usage: first_rtp.py [peer program ...] [--calls N] [--idle SECONDS]
"""
import argparse
import re
import select
import socket
import statistics
import subprocess
import time


def call(peer, idle):
    proc = subprocess.Popen([peer, "--user", "b", "--auto-answer"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and ready is None:
            line = proc.stdout.readline()
            if not line:
                break
            ready = re.match(r"READY \d+ (\d+)", line)
        if ready is None:
            raise RuntimeError(f"{peer} did not start")
        sip_port = int(ready.group(1))
        time.sleep(idle)  # the stack sits idle: no call, nothing playing
        sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sip.bind(("127.0.0.1", 0))
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        me = f"127.0.0.1:{sip.getsockname()[1]}"
        target = f"sip:b@127.0.0.1:{sip_port}"
        sdp = ("v=0\r\no=bench 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               f"m=audio {rtp.getsockname()[1]} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n")

        def request(method, cseq, to_tag, body):
            r = (f"{method} {target} SIP/2.0\r\nVia: SIP/2.0/UDP {me};branch=z9hG4bK{method}{cseq}x\r\n"
                 f"Max-Forwards: 70\r\nFrom: <sip:bench@127.0.0.1>;tag=bench1\r\nTo: <{target}>{to_tag}\r\n"
                 f"Call-ID: first-rtp-{time.monotonic_ns()}\r\nCSeq: {cseq} {method}\r\n"
                 f"Contact: <sip:bench@{me}>\r\n")
            if body:
                r += "Content-Type: application/sdp\r\n"
            return (r + f"Content-Length: {len(body)}\r\n\r\n" + body).encode()

        invite_sent = time.monotonic()
        sip.sendto(request("INVITE", 1, "", sdp), ("127.0.0.1", sip_port))
        answered = first_rtp = None
        to_tag = ""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (first_rtp is None or answered is None):
            ready_socks, _, _ = select.select([sip, rtp], [], [], 0.1)
            now = time.monotonic()
            if rtp in ready_socks:
                rtp.recv(2048)
                if first_rtp is None:
                    first_rtp = now
            if sip in ready_socks:
                reply = sip.recv(8192).decode(errors="replace")
                if reply.startswith("SIP/2.0 200") and answered is None:
                    answered = now
                    m = re.search(r"\nTo:[^\r]*(;tag=[^;\r]+)", reply, re.I)
                    to_tag = m.group(1) if m else ""
                    sip.sendto(request("ACK", 1, to_tag, ""), ("127.0.0.1", sip_port))
        if answered is None or first_rtp is None:
            raise RuntimeError("the call did not come up or sent no RTP")
        sip.sendto(request("BYE", 2, to_tag, ""), ("127.0.0.1", sip_port))
        # The first packet may come before the 200 (it leaves as the call is answered): negative.
        return (answered - invite_sent) * 1000, (first_rtp - answered) * 1000
    finally:
        proc.stdin.close()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("peers", nargs="*", default=["build/release/tests/sipstack/sipstack_peer"])
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--idle", type=float, default=2)
    args = parser.parse_args()
    results = {p: [] for p in args.peers}
    for i in range(args.calls):
        for p in args.peers:
            results[p].append(call(p, args.idle))
    for p in args.peers:
        answer = statistics.median(r[0] for r in results[p])
        first = statistics.median(r[1] for r in results[p])
        worst = max(r[1] for r in results[p])
        print(f"{p}: INVITE to 200 {answer:.2f} ms, 200 to first RTP median {first:.2f} ms (worst {worst:.2f} ms)")


if __name__ == "__main__":
    main()
