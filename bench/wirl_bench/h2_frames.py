"""The few HTTP/2 frame layouts (RFC 9113 §4.1, §6) the workloads pre-build as peer bytes.

Used only to wrap HPACK story blocks into HEADERS frames; the HTTP/2 workloads
otherwise let each library produce its own bytes.
"""

from __future__ import annotations

import struct

CLIENT_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MAX_FRAME_PAYLOAD = 16384

TYPE_HEADERS = 0x1
TYPE_SETTINGS = 0x4
TYPE_CONTINUATION = 0x9
FLAG_END_STREAM = 0x1
FLAG_END_HEADERS = 0x4


def frame(frame_type: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    length = len(payload)
    return struct.pack(">BHBBI", length >> 16, length & 0xFFFF, frame_type, flags, stream_id & 0x7FFFFFFF) + payload


def empty_settings() -> bytes:
    return frame(TYPE_SETTINGS, 0, 0, b"")


def header_block(stream_id: int, block: bytes, end_stream: bool) -> bytes:
    """HEADERS, then CONTINUATION frames if the block exceeds one frame."""
    first, rest = block[:MAX_FRAME_PAYLOAD], block[MAX_FRAME_PAYLOAD:]
    flags = (FLAG_END_STREAM if end_stream else 0) | (0 if rest else FLAG_END_HEADERS)
    out = [frame(TYPE_HEADERS, flags, stream_id, first)]
    while rest:
        piece, rest = rest[:MAX_FRAME_PAYLOAD], rest[MAX_FRAME_PAYLOAD:]
        out.append(frame(TYPE_CONTINUATION, 0 if rest else FLAG_END_HEADERS, stream_id, piece))
    return b"".join(out)
