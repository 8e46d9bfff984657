"""Soak: many request/response cycles through in-memory connection pairs must
leave the process's memory and its count of allocated Python blocks flat, and
destroying connections mid-message must release everything they hold."""

import os
import sys

import pytest

import wirl
from memory_support import settle

CYCLES = int(os.environ.get("WIRL_SOAK_CYCLES", "1000000"))


def h1_cycles(count):
    client = wirl.H1Connection(wirl.CLIENT)
    server = wirl.H1Connection(wirl.SERVER)
    body = b"x" * 700  # above the zero-copy threshold: exercises held input
    for i in range(count):
        client.send_request(b"POST", b"/upload?n=1", b"1.1", [(b"Host", b"a"), (b"Content-Length", b"700")])
        client.send_data(body)
        client.end_message()
        server.receive_data(client.data_to_send())
        request = server.next_event()
        request.headers.get(b"host")
        server.next_event()
        server.next_event()
        server.send_response(200, [(b"Transfer-Encoding", b"chunked")])
        server.send_data(b"ok")
        server.end_message([(b"X-N", b"1")])
        server.start_next_cycle()
        client.receive_data(server.data_to_send())
        while client.next_event() is not wirl.NEED_DATA:
            pass
        client.start_next_cycle()


def test_h1_cycles_do_not_leak():
    h1_cycles(2000)  # warm up caches and allocator pools
    blocks_before, rss_before = settle()
    h1_cycles(CYCLES)
    blocks_after, rss_after = settle()
    assert blocks_after - blocks_before < 1000, (blocks_before, blocks_after)
    assert rss_after - rss_before < 16 * 1024 * 1024, (rss_before, rss_after)


def test_destroying_h1_connections_mid_message_releases_everything():
    def one():
        conn = wirl.H1Connection(wirl.SERVER)
        conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n")
        conn.next_event()
        conn.receive_data(bytes(4096))  # held by reference, never consumed
        conn.send_response(200, [(b"Content-Length", b"10")])
        conn.send_data(b"12345")  # output never drained
        held = bytes(5000)
        conn2 = wirl.H1Connection(wirl.SERVER)
        conn2.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" + held)  # head split, tail held
        return sys.getrefcount(held)

    for _ in range(200):
        one()
    blocks_before, _ = settle()
    for _ in range(5000):
        one()
    blocks_after, _ = settle()
    assert blocks_after - blocks_before < 200


def test_held_input_reference_is_dropped_with_the_connection():
    data = bytes(range(256)) * 4
    base = sys.getrefcount(data)
    conn = wirl.H1Connection(wirl.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n")
    conn.next_event()
    conn.receive_data(data)
    assert sys.getrefcount(data) == base + 1
    del conn
    assert sys.getrefcount(data) == base


H2_STREAMS = int(os.environ.get("WIRL_SOAK_H2_STREAMS", "100000"))


def h2_streams(count, per_round=50, per_connection=4000):
    # The soak also opens a fresh pair of connections every 4000 streams, so
    # that connection setup and teardown are soaked as well.
    done = 0
    while done < count:
        if done % per_connection == 0:
            client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
        batch = min(per_round, count - done)
        for _ in range(batch):
            stream = client.send_request(b"POST", b"/s", b"", [(b"host", b"a")])
            stream.send_data(b"q" * 100)
            stream.end_message()
        server.receive_data(client.data_to_send())
        ended = 0
        while True:
            event = server.next_event()
            if event is wirl.NEED_DATA:
                break
            if isinstance(event, wirl.EndOfMessage):
                reply = server.stream(event.stream_id)
                reply.send_response(200, [(b"content-length", b"2")])
                reply.send_data(b"ok")
                reply.end_message()
                ended += 1
        assert ended == batch
        client.receive_data(server.data_to_send())
        while client.next_event() is not wirl.NEED_DATA:
            pass
        server.receive_data(client.data_to_send())
        while server.next_event() is not wirl.NEED_DATA:
            pass
        done += batch
    return client, server


@pytest.mark.skipif(not hasattr(wirl, "H2Connection"), reason="HTTP/2 not built")
def test_h2_streams_do_not_leak():
    h2_streams(2000)
    blocks_before, rss_before = settle()
    client, server = h2_streams(H2_STREAMS)
    del client, server
    blocks_after, rss_after = settle()
    assert blocks_after - blocks_before < 1000, (blocks_before, blocks_after)
    assert rss_after - rss_before < 16 * 1024 * 1024, (rss_before, rss_after)


@pytest.mark.skipif(not hasattr(wirl, "H2Connection"), reason="HTTP/2 not built")
def test_destroying_h2_connections_mid_message_releases_everything():
    def one():
        client, server = wirl.H2Connection(wirl.CLIENT), wirl.H2Connection(wirl.SERVER)
        stream = client.send_request(b"POST", b"/", b"", [(b"host", b"a")])
        stream.send_data(b"p" * 200000)  # most of it parked behind the window
        server.receive_data(client.data_to_send())
        server.next_event()  # events still queued, input unparsed
        return stream  # a handle outliving nothing but itself

    for _ in range(50):
        one()
    blocks_before, rss_before = settle()
    for _ in range(1000):
        one()
    blocks_after, rss_after = settle()
    assert blocks_after - blocks_before < 200
    assert rss_after - rss_before < 16 * 1024 * 1024
