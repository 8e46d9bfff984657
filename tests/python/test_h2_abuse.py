"""Floods and oversized input against an HTTP/2 server, from hand-built frames.

Each limit is checked from both sides: the input that just reaches it is
accepted, one step more fails the connection with exactly one GOAWAY carrying
the expected code and a ``RemoteProtocolError`` with the expected message, and
every later call raises that same error. Memory is measured around long floods.
"""

from __future__ import annotations

import os

import pytest

import wirl

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4
CANCEL, REFUSED_STREAM = 0x8, 0x7

ENHANCE_YOUR_CALM = (0xB, "HTTP/2 flood detected (enhance your calm)")
TOO_LONG = (0xB, "message exceeded configured size limit")
COMPRESSION = (0x9, "HPACK compression error")


# -- a tiny frame builder ------------------------------------------------------


def frame(kind: int, flags: int, stream_id: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def literal(name: bytes, value: bytes) -> bytes:
    """HPACK literal without indexing, new name, no Huffman (RFC 7541 §6.2.2); short strings only."""
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def table_size_update(size: int) -> bytes:
    """HPACK dynamic table size update (RFC 7541 §6.3) with a 5-bit prefix integer."""
    if size < 31:
        return bytes([0x20 | size])
    out, size = bytearray([0x3F]), size - 31
    while size >= 128:
        out.append(0x80 | (size & 0x7F))
        size >>= 7
    return bytes(out + bytes([size]))


# :method GET, :scheme http, :path / from the static table; :authority as a literal with an indexed name.
GET = b"\x82\x86\x84" + b"\x01\x04test"


def headers(stream_id: int, block: bytes = GET, *, end_stream: bool = True, end_headers: bool = True) -> bytes:
    flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
    return frame(HEADERS, flags, stream_id, block)


def header_block(stream_id: int, block: bytes, *, fragment: int = 16384) -> bytes:
    """One block as HEADERS plus as many CONTINUATION frames as ``fragment`` requires."""
    pieces = [block[i:i + fragment] for i in range(0, len(block), fragment)] or [b""]
    out = headers(stream_id, pieces[0], end_headers=len(pieces) == 1)
    for index, piece in enumerate(pieces[1:], 2):
        out += frame(CONTINUATION, END_HEADERS if index == len(pieces) else 0, stream_id, piece)
    return out


def rst_stream(stream_id: int, code: int = CANCEL) -> bytes:
    return frame(RST_STREAM, 0, stream_id, code.to_bytes(4, "big"))


def window_update(stream_id: int, increment: int) -> bytes:
    return frame(WINDOW_UPDATE, 0, stream_id, increment.to_bytes(4, "big"))


def ping(data: bytes = b"12345678") -> bytes:
    return frame(PING, 0, 0, data)


def parse_frames(data: bytes) -> list[tuple[int, int, int, bytes]]:
    frames, offset = [], 0
    while offset < len(data):
        length = int.from_bytes(data[offset:offset + 3], "big")
        kind, flags = data[offset + 3], data[offset + 4]
        stream_id = int.from_bytes(data[offset + 5:offset + 9], "big") & 0x7FFF_FFFF
        frames.append((kind, flags, stream_id, data[offset + 9:offset + 9 + length]))
        offset += 9 + length
    assert offset == len(data)
    return frames


def goaways(data: bytes) -> list[tuple[int, int]]:
    """(last stream id, error code) of every GOAWAY in ``data``."""
    return [
        (int.from_bytes(p[:4], "big") & 0x7FFF_FFFF, int.from_bytes(p[4:8], "big"))
        for kind, _, _, p in parse_frames(data)
        if kind == GOAWAY
    ]


# -- harness ---------------------------------------------------------------------


@pytest.fixture
def server():
    """A server connection past the preface and the SETTINGS exchange, its output drained."""
    conn = wirl.H2Connection(wirl.SERVER)
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0))
    assert type(conn.next_event()) is wirl.Settings
    assert conn.next_event() is wirl.NEED_DATA
    conn.data_to_send()
    return conn


def pull(conn) -> list:
    events = []
    while (event := conn.next_event()) is not wirl.NEED_DATA:
        events.append(event)
    return events


def feed(conn, data: bytes) -> list:
    conn.receive_data(data)
    return pull(conn)


# Each scenario takes the connection and whether to go one step past its limit;
# it returns the events of the last step it fed.


def rapid_reset(conn, over: bool) -> list:
    """Open a stream and cancel it at once, 256 times (the reset budget), then once more."""
    for index in range(256 + over):
        stream_id = 1 + 2 * index
        events = feed(conn, headers(stream_id, end_stream=False) + rst_stream(stream_id))
        assert [type(e) for e in events] == [wirl.Request, wirl.RstStream]
    return events


def stream_error_flood(conn, over: bool) -> list:
    """Stream errors found on receipt count like resets: WINDOW_UPDATE 0 on a stream is one (0x1)."""
    for index in range(256 + over):
        stream_id = 1 + 2 * index
        events = feed(conn, headers(stream_id, end_stream=False) + window_update(stream_id, 0))
        assert [(type(e), getattr(e, "error_code", None)) for e in events] == [(wirl.Request, None),
                                                                                (wirl.RstStream, 0x1)]
    return events


def continuation_flood(conn, over: bool) -> list:
    """16 CONTINUATION frames complete a block; a 17th is a flood."""
    count = 16 + over
    data = headers(1, GET[:1], end_headers=False)
    data += b"".join(frame(CONTINUATION, 0, 1, b"") for _ in range(count - 1))
    return feed(conn, data + frame(CONTINUATION, END_HEADERS, 1, GET[1:]))


def oversized_header_block(conn, over: bool) -> list:
    """A block of 65,536 bytes is decoded; 65,537 is refused before decoding.

    The padding is table size updates, which take block bytes but add nothing
    to the decoded header list, so the list-size limit stays out of the way.
    """
    size = 65536 + over
    block = table_size_update(0) * (size - len(GET)) + GET
    return feed(conn, header_block(1, block))


def header_list_too_large(conn, over: bool) -> list:
    """The decoded list may cost 65,536 (name + value + 32 per field, RFC 7541 §4.1); one byte more is too long."""
    pseudo = [(b":method", b"GET"), (b":scheme", b"http"), (b":path", b"/"), (b":authority", b"test")]
    remaining = 65536 + over - sum(len(name) + len(value) + 32 for name, value in pseudo)
    block = GET
    while remaining >= 83 + 33:
        block += literal(b"y", b"v" * 50)  # costs 83
        remaining -= 83
    block += literal(b"z", b"w" * (remaining - 33))  # "z" plus its value plus 32: exactly what is left
    return feed(conn, header_block(1, block))


def hpack_table_size(conn, over: bool) -> list:
    """A size update may go up to the 4,096 we advertise, not above."""
    return feed(conn, headers(1, table_size_update(4096 + over) + GET))


def refused_streams(conn, over: bool) -> list:
    """128 streams open, then 256 more refused over the concurrency limit (each decoded in full), then one more."""
    feed(conn, b"".join(headers(1 + 2 * index, end_stream=False) for index in range(128)))
    for index in range(256 + over):
        stream_id = 257 + 2 * index
        events = feed(conn, headers(stream_id))
        assert [(type(e), e.stream_id, e.error_code) for e in events] == [(wirl.RstStream, stream_id, REFUSED_STREAM)]
        conn.data_to_send()
    return events


def undrained_acknowledgements(conn, over: bool) -> list:
    """10,000 PINGs taken as events while their PING ACKs are never drained; one more fails (CVE-2019-9512)."""
    return feed(conn, ping() * (10_000 + over))


def input_size(conn, over: bool) -> list:
    """receive_data holds at most 8 MiB of unparsed input, whether it comes at once or in pieces.

    The input is 512 frames of an unknown type (16,384 bytes each), which the
    engine parses and ignores (RFC 9113 §5.5) once it is asked for events.
    """
    data = frame(0xFA, 0, 0, b"\xaa" * (16384 - 9)) * 512 + b"\x00" * over
    conn.receive_data(data[:-100])
    conn.receive_data(data[-100:])
    return []


# (scenario, GOAWAY code and message, last stream id in the GOAWAY)
LIMITS = {
    "rapid-reset": (rapid_reset, ENHANCE_YOUR_CALM, 513),
    "stream-error-flood": (stream_error_flood, ENHANCE_YOUR_CALM, 513),
    "continuation-flood": (continuation_flood, ENHANCE_YOUR_CALM, 1),
    "oversized-header-block": (oversized_header_block, ENHANCE_YOUR_CALM, 1),
    "header-list-too-large": (header_list_too_large, TOO_LONG, 1),
    "hpack-table-size-update": (hpack_table_size, COMPRESSION, 1),
    "refused-streams": (refused_streams, ENHANCE_YOUR_CALM, 257 + 2 * 256),
    "undrained-acknowledgements": (undrained_acknowledgements, ENHANCE_YOUR_CALM, 0),
    "input-over-8-MiB": (input_size, TOO_LONG, 0),
}


@pytest.mark.parametrize("name", LIMITS)
def test_input_that_reaches_a_limit_is_accepted(server, name):
    scenario = LIMITS[name][0]
    scenario(server, over=False)
    assert goaways(server.data_to_send()) == []
    assert pull(server) == []


@pytest.mark.parametrize("name", LIMITS)
def test_one_step_past_a_limit_fails_the_connection_once_and_for_good(server, name):
    scenario, (code, message), last_stream_id = LIMITS[name]
    with pytest.raises(wirl.RemoteProtocolError) as failure:
        scenario(server, over=True)
    assert str(failure.value) == message
    assert goaways(server.data_to_send()) == [(last_stream_id, code)]
    for later_call in (server.next_event, lambda: server.receive_data(b"\x00" * 9),
                       lambda: server.receive_data(b""), server.next_event):
        with pytest.raises(wirl.RemoteProtocolError) as again:
            later_call()
        assert str(again.value) == message
    assert server.data_to_send() == b""  # no second GOAWAY


STREAM_LIFETIME_CAP = 262_144


def test_the_stream_lifetime_cap_ends_the_connection_gracefully(server):
    """After 262,144 streams the server says GOAWAY(NO_ERROR) naming the last one, which still completes;
    a newer stream is refused with RST_STREAM, so the client retries it on a new connection."""
    for index in range(STREAM_LIFETIME_CAP - 1):
        stream_id = 1 + 2 * index
        assert [e.stream_id for e in feed(server, headers(stream_id))] == [stream_id]
        server.stream(stream_id).send_response(204, end_stream=True)
    assert goaways(server.data_to_send()) == []
    last = 1 + 2 * (STREAM_LIFETIME_CAP - 1)
    assert [type(e) for e in feed(server, headers(last, end_stream=False))] == [wirl.Request]
    assert goaways(server.data_to_send()) == [(last, 0)]
    events = feed(server, headers(last + 2) + frame(DATA, END_STREAM, last, b"body"))
    assert [(type(e), e.stream_id) for e in events] == [(wirl.RstStream, last + 2), (wirl.Data, last),
                                                          (wirl.EndOfMessage, last)]
    assert events[0].error_code == REFUSED_STREAM
    server.stream(last).send_response(200, end_stream=True)
    assert [(kind, stream_id) for kind, _, stream_id, _ in parse_frames(server.data_to_send())] == [
        (RST_STREAM, last + 2), (HEADERS, last)]


@pytest.mark.parametrize("answered", [True, False], ids=["cancelled-downloads", "early-cancels-among-completed"])
def test_a_connection_doing_useful_work_never_runs_out_of_reset_budget(server, answered):
    """1,000 cancellations: of downloads already answered, or before the answer but each beside a
    stream that completed normally (which pays the budget back)."""
    stream_id = 1
    for _ in range(1000):
        feed(server, headers(stream_id, end_stream=False))
        if answered:
            server.stream(stream_id).send_response(200)
            server.stream(stream_id).send_data(b"x" * 100)
        assert [type(e) for e in feed(server, rst_stream(stream_id))] == [wirl.RstStream]
        stream_id += 2
        if not answered:
            feed(server, headers(stream_id))
            server.stream(stream_id).send_response(204, end_stream=True)
            stream_id += 2
        server.data_to_send()
    assert goaways(server.data_to_send()) == []


def test_the_129th_concurrent_stream_is_refused_and_its_block_still_decoded(server):
    """A refused block still updates the HPACK table, so the next request can refer to its entries."""
    events = feed(server, b"".join(headers(1 + 2 * i) for i in range(128)))
    assert [e.stream_id for e in events] == [1 + 2 * i for i in range(128)]
    # Literal with incremental indexing (RFC 7541 §6.2.1): "x-token: abc" becomes dynamic entry 62.
    indexed = b"\x40\x07x-token\x03abc"
    events = feed(server, headers(257, GET + indexed))
    assert [(type(e), e.stream_id, e.error_code) for e in events] == [(wirl.RstStream, 257, REFUSED_STREAM)]

    server.stream(1).send_response(204, end_stream=True)  # stream 1 closes: one slot free
    events = feed(server, headers(259, GET + b"\xbe"))  # indexed field 62
    assert [(type(e), e.stream_id) for e in events] == [(wirl.Request, 259)]
    assert events[0].headers == [(b"x-token", b"abc"), (b"host", b"test")]
    assert goaways(server.data_to_send()) == []


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


FLOOD_ROUNDS = 150
STEADY_FLOOD_BYTES = 64 * 1024 * 1024
RSS_BOUND = 32 * 1024 * 1024


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc to read the resident set size")
def test_memory_stays_bounded_through_long_floods():
    """Connections destroyed after failing release everything; one connection kept busy by a flood
    of control frames (with its output drained) holds no more than a bounded amount.

    Bound: the resident set may grow by at most 32 MiB over a warmed-up baseline, while the floods
    push 150 failed connections (rapid reset and 8 MiB of input each) and 64 MiB of control frames
    through the engine.
    """

    def failing_connections(rounds: int) -> None:
        for _ in range(rounds):
            for scenario in (rapid_reset, input_size):
                conn = wirl.H2Connection(wirl.SERVER)
                conn.receive_data(PREFACE + frame(SETTINGS, 0, 0))
                with pytest.raises(wirl.RemoteProtocolError):
                    pull(conn)
                    scenario(conn, over=True)
                conn.data_to_send()

    control = (ping() + frame(SETTINGS, 0, 0) + window_update(0, 1)) * 2048
    steady = wirl.H2Connection(wirl.SERVER)
    steady.receive_data(PREFACE + frame(SETTINGS, 0, 0))
    pull(steady)
    steady.data_to_send()

    failing_connections(5)  # warm-up: interpreter caches, allocator arenas
    baseline = resident_bytes()
    peak = baseline
    failing_connections(FLOOD_ROUNDS)
    peak = max(peak, resident_bytes())
    fed = 0
    while fed < STEADY_FLOOD_BYTES:
        steady.receive_data(control)
        events = pull(steady)
        assert len(events) == 3 * 2048
        assert len(steady.data_to_send()) == len(events) // 3 * (17 + 9)  # PING ACK + SETTINGS ACK each
        fed += len(control)
        peak = max(peak, resident_bytes())
    assert peak - baseline < RSS_BOUND, f"resident set grew by {(peak - baseline) / 2**20:.1f} MiB"
