"""Hostile peers: request smuggling shapes and endless input. Every refusal is
latched, nothing past the bad bytes is reported, and memory stays bounded."""

import os

import pytest

import wirl

TOO_LONG = "message exceeded configured size limit"
PIECE = b"a" * 65536


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


SMUGGLING = {
    "te-with-cl": b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "two-content-lengths": b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
    "coding-after-chunked": b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
    "obs-fold-te": b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
    "space-before-colon-te": b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n",
    "bare-lf-header": b"POST / HTTP/1.1\r\nHost: a\nContent-Length: 4\r\n\r\n",
    "nul-in-value": b"POST / HTTP/1.1\r\nHost: a\x00b\r\n\r\n",
    "cr-in-value": b"POST / HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 4\r\n\r\n",
    "over-long-chunk-size": b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"10000000000000000\r\n",
}


@pytest.mark.parametrize("raw", SMUGGLING.values(), ids=SMUGGLING.keys())
def test_smuggling_shapes_are_refused_and_latched(raw):
    follow_up = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(raw + follow_up)
    seen = []
    with pytest.raises(wirl.RemoteProtocolError) as first:
        while True:
            event = conn.next_event()
            seen.append(event)
            if event is wirl.NEED_DATA:
                break
    assert not any(getattr(e, "target", None) == b"/smuggled" for e in seen)
    assert not any(isinstance(e, (wirl.Data, wirl.EndOfMessage)) for e in seen)
    for _ in range(2):
        with pytest.raises(wirl.RemoteProtocolError) as again:
            conn.next_event()
        assert str(again.value) == str(first.value)


@pytest.mark.parametrize("prefix", [
    b"GET / HTTP/1.1\r\nX-Endless: ",  # endless head, never parsed
    b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999\r\n\r\n",  # a body nobody reads
])
def test_endless_input_hits_the_8_mib_limit_with_bounded_memory(prefix):
    conn = wirl.H1Connection(wirl.SERVER)
    before = rss_bytes()
    conn.receive_data(prefix)
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        for _ in range(1000):  # 64 MiB if nothing stopped it
            conn.receive_data(bytearray(PIECE))
    grown = rss_bytes() - before
    assert grown < 24 * 1024 * 1024, grown
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        conn.receive_data(PIECE)


def test_endless_head_read_eagerly_fails_at_the_head_limit():
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\n")
    pieces = 0
    with pytest.raises(wirl.RemoteProtocolError, match=TOO_LONG):
        while True:
            conn.receive_data(b"X: " + b"v" * 8000 + b"\r\n")
            pieces += 1
            assert conn.next_event() is wirl.NEED_DATA
    assert pieces * 8005 <= 65536 + 8005


def test_endless_body_read_as_it_arrives_is_not_an_error():
    # A peer streaming a large body to an application that consumes it is
    # legitimate: the buffer never holds more than one piece.
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (65 * len(PIECE)))
    conn.next_event()
    before = rss_bytes()
    total = 0
    for _ in range(64):
        conn.receive_data(bytearray(PIECE))
        total += len(conn.next_event().data)
        assert conn.next_event() is wirl.NEED_DATA
    assert total == 64 * len(PIECE)
    conn.receive_data(PIECE)
    assert conn.next_event().data == PIECE
    assert isinstance(conn.next_event(), wirl.EndOfMessage)
    assert rss_bytes() - before < 8 * 1024 * 1024
