#!/usr/bin/env python3
"""Writes the seed inputs of the media fuzz targets (wav_corpus/, rtp_corpus/, rtcp_corpus/); run from anywhere."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def tone(n, rate, freq=440.0):
    return [math.sin(2 * math.pi * freq * i / rate) * 0.5 for i in range(n)]


def chunk(cid, body):
    return cid + struct.pack('<I', len(body)) + body + (b'\0' if len(body) & 1 else b'')


def wave(fmt_body, data, extra=b''):
    body = b'WAVE' + chunk(b'fmt ', fmt_body) + extra + chunk(b'data', data)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def fmt(tag, channels, rate, bits):
    align = channels * bits // 8
    return struct.pack('<HHIIHH', tag, channels, rate, rate * align, align, bits)


def wav_seeds():
    s = tone(400, 8000)
    yield 'pcm16_mono_8k.wav', wave(fmt(1, 1, 8000, 16), b''.join(struct.pack('<h', int(v * 32767)) for v in s))
    s = tone(100, 16000)
    data = b''.join(struct.pack('<i', int(v * 8388607))[:3] * 2 for v in s)
    yield 'pcm24_stereo_16k.wav', wave(fmt(1, 2, 16000, 24), data)
    s = tone(200, 48000)
    yield 'float_mono_48k.wav', wave(fmt(3, 1, 48000, 32), b''.join(struct.pack('<f', v) for v in s),
                                     chunk(b'fact', struct.pack('<I', 200)))
    s = tone(301, 11025)
    yield 'pcm8_list_11025.wav', wave(fmt(1, 1, 11025, 8), bytes(int(v * 127) + 128 for v in s),
                                      chunk(b'LIST', b'INFOINAM\x05\0\0\0tone\0'))
    s = tone(50, 44100)
    ext = fmt(0xFFFE, 2, 44100, 32) + struct.pack('<HHI', 22, 32, 3) + struct.pack('<H', 1) + bytes(14)
    yield 'extensible_pcm32_stereo.wav', wave(ext, b''.join(struct.pack('<i', int(v * 2147483647)) * 2 for v in s))


def rtp(pt, seq, ts, payload, marker=False, ssrc=0x1234ABCD, csrc=(), ext=None, pad=0, count=None):
    b0 = 0x80 | len(csrc) | (0x10 if ext is not None else 0) | (0x20 if pad else 0)
    head = struct.pack('>BBHII', b0, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    head += b''.join(struct.pack('>I', c) for c in csrc)
    if ext is not None:
        head += struct.pack('>HH', 0xBEDE, len(ext) // 4) + ext
    tail = bytes(pad - 1) + bytes([pad if count is None else count]) if pad else b''
    return head + payload + tail


def record(datagram, frames=1):
    return bytes([frames]) + struct.pack('>H', len(datagram)) + datagram


def rtp_seeds():
    ulaw = bytes((0xFF - i) & 0xFF for i in range(160))
    yield 'pcmu_in_order.bin', b'\0' + b''.join(
        record(rtp(0, 1000 + i, 5000 + 160 * i, ulaw, marker=i == 0)) for i in range(5))
    alaw = bytes(0xD5 ^ (i & 0x0F) for i in range(160))
    order = [65533, 65535, 65534, 65534, 0, 2, 1]
    recs = [record(rtp(8, s, s * 160, alaw), frames=1 if s != 65534 else 0) for s in order]
    recs.insert(3, record(rtp(101, 65534, 65534 * 160, bytes([5, 0x8A, 0, 160]), marker=True), 0))
    yield 'pcma_reorder_wrap_dtmf.bin', b'\x01' + b''.join(recs)
    silence = bytes([0xF8, 0xFF, 0xFE])
    recs = [record(rtp(111, 10 + i, 960 * i, silence), 1) for i in range(3)]
    recs.append(record(rtp(111, 4000, 0, bytes([0x78]) + bytes(range(40))), 2))  # restarted sender
    recs.append(record(rtp(111, 4001, 960, b''), 1))  # empty payload
    yield 'opus_restart.bin', b'\x02' + b''.join(recs)
    frame = bytes((i * 37) & 0xFF for i in range(20))
    recs = [record(rtp(18, 7, 0, frame), 1),
            record(rtp(18, 8, 160, frame, csrc=(1, 2), ext=bytes(4), pad=4), 1),
            record(rtp(18, 10, 480, frame[:12]), 1),  # a frame and a comfort-noise frame
            record(b'\x80\x12\x00', 1)]              # cut short
    yield 'g729_csrc_sid.bin', b'\x03' + b''.join(recs)
    # A talkspurt after a pause (the sequence goes on, the timestamp jumps, the first is marked), a
    # digit as this stack sends it (the end packet three times at once), and a new source with
    # the old one's late packet after the switch.
    recs = [record(rtp(0, 100 + i, 160 * i, ulaw), 1) for i in range(3)]
    recs += [record(b'', 1)] * 5
    recs += [record(rtp(0, 103 + i, 16000 + 160 * i, ulaw, marker=i == 0), 0) for i in range(4)]
    recs += [record(rtp(101, 107, 16640, bytes([5, 10, 0, 160]), marker=True), 1),
             record(rtp(101, 108, 16640, bytes([5, 0x8A, 1, 64])), 0),
             record(rtp(101, 109, 16640, bytes([5, 0x8A, 1, 64])), 0),
             record(rtp(101, 110, 16640, bytes([5, 0x8A, 1, 64])), 1)]
    recs += [record(rtp(0, 111, 16960, ulaw), 1)]
    recs += [record(rtp(0, 40000 + i, 7000 + 160 * i, ulaw, ssrc=0x5EED), 1) for i in range(2)]
    recs += [record(rtp(0, 110, 16800, ulaw), 3)]
    yield 'pcmu_talkspurt_digit_new_source.bin', b'\0' + b''.join(recs)
    # Padding: well formed, a count of 0, one beyond the packet, padding alone, the P bit with
    # nothing after the header; then the first source back far behind after another's packets.
    recs = [record(rtp(0, 200, 0, ulaw, pad=4), 1),
            record(rtp(0, 201, 160, ulaw, pad=4, count=0), 1),
            record(rtp(0, 202, 320, ulaw, pad=4, count=200), 1),
            record(rtp(0, 203, 480, b'', pad=4), 1),
            record(bytes([0xA0]) + rtp(0, 204, 640, b'')[1:], 1)]
    recs += [record(rtp(0, 5000 + i, 9000 + 160 * i, ulaw, ssrc=0x5EED), 1) for i in range(40)]
    recs += [record(rtp(0, 100 + i, 800 + 160 * i, ulaw), 1) for i in range(4)]
    yield 'pcmu_padding_source_back_behind.bin', b'\0' + b''.join(recs)


def rtcp_part(ptype, count, body, pad=0):
    body += bytes(pad - 1) + bytes([pad]) if pad else b''
    return struct.pack('>BBH', 0x80 | (0x20 if pad else 0) | count, ptype, len(body) // 4) + body


def report_block(ssrc, fraction=0, lost=0, highest=0, jitter=0, lsr=0, dlsr=0):
    return struct.pack('>IIIIII', ssrc, fraction << 24 | (lost & 0xFFFFFF), highest, jitter, lsr, dlsr)


def sdes(ssrc, items):
    chunk = struct.pack('>I', ssrc) + b''.join(bytes([t, len(v)]) + v for t, v in items) + b'\0'
    return rtcp_part(202, 1, chunk + bytes(-len(chunk) % 4))


def rtcp_record(kind, datagram):
    return bytes([kind]) + struct.pack('>H', len(datagram)) + datagram


def rtcp_seeds():
    peer, ours = 0x5EED0001, 0x0A0B0C0D
    sr = rtcp_part(200, 1, struct.pack('>IIIIII', peer, 0xE1000000, 0x80000000, 8000, 50, 8000)
                   + report_block(ours, 3, -2, 0x1000D, 12, 0x12345678, 0x8000))
    bye = rtcp_part(203, 1, struct.pack('>I', peer) + b'\x03end', pad=4)
    app = rtcp_part(204, 0, struct.pack('>I', peer) + b'name')
    yield 'sr_sdes_app_bye.bin', sr + sdes(peer, [(1, b'peer@host'), (2, b'name')]) + app + bye
    ulaw = bytes(160)
    recs = [rtcp_record(40, rtp(0, 65530 + i, 160 * i, ulaw, ssrc=peer)) for i in range(6) if i != 3]
    recs.append(rtcp_record(41, sr + sdes(peer, [(1, b'p')])))
    recs += [rtcp_record(40, rtp(0, 65536 + i, 960 + 160 * i, ulaw, ssrc=peer)) for i in range(3)]
    recs.append(rtcp_record(201, rtcp_part(201, 0, struct.pack('>I', peer)) + sdes(peer, [(1, b'p')]) + bye))
    yield 'rtp_wrap_then_sr_then_bye.bin', b''.join(recs)
    recs = [rtcp_record(0, rtp(0, 7 + i, 0, ulaw, ssrc=0x1234ABCD + i % 2)) for i in range(6)]
    recs.append(rtcp_record(255, rtcp_part(205, 1, struct.pack('>II', peer, ours) + struct.pack('>HH', 1, 0))))
    yield 'two_sources_feedback.bin', b''.join(recs)


def main():
    for folder, seeds in (('wav_corpus', wav_seeds()), ('rtp_corpus', rtp_seeds()), ('rtcp_corpus', rtcp_seeds())):
        os.makedirs(os.path.join(HERE, folder), exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(HERE, folder, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
