"""Requests opened and cancelled in a loop against an HTTP/3 server (the
rapid-reset shape), from a wirl client and from a client writing raw QUIC
streams, with the process's allocated Python blocks and resident set
measured around the long runs.

Requests cancelled before the server answered cost it work and give
nothing back: like the HTTP/2 engine, the HTTP/3 layer allows 256 of them
(less those paid back by requests completed normally) and closes the
connection with H3_EXCESSIVE_LOAD past that. Cancelled downloads (after the
answer) are what clients do all day: thousands of them are absorbed, and
memory stays flat. The transport-level floods are in
tests/cpp/quic_floods_test.cc and tests/cpp/h3_floods_test.cc.
"""

import pytest

import wirl
from memory_support import settle
from quic_support import WirlEndpoint, make_certificate

H3_EXCESSIVE_LOAD = 0x107
H3_REQUEST_CANCELLED = 0x10C
BUDGET = 256  # requests cancelled before an answer, net of completed ones

# A GET head as one HEADERS frame: static-table lines and a literal
# :authority, no dynamic table (RFC 9204 §4.5).
HEADERS = b"\x01\x0e\x00\x00\xd1\xd7\xc1\x50\x07example"


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


class Side(WirlEndpoint):
    """An endpoint whose application handles every event as it comes."""

    def __init__(self, connection, on_event):
        super().__init__(connection)
        self.on_event = on_event

    def receive(self, datagram):
        super().receive(datagram)
        self.take()

    def take(self):
        while True:
            event = self.connection.next_event()
            if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
                return
            self.on_event(event)


def pump(a, b, rounds=100):
    for _ in range(rounds):
        moved = False
        for source, target in ((a, b), (b, a)):
            for datagram in source.send():
                moved = True
                if not target.connection.is_closed():
                    try:
                        target.receive(datagram)
                    except wirl.RemoteProtocolError:
                        pass  # the close it queued is read from the other side
        if not moved:
            return
        a.now = b.now = a.now + 0.001


def make_pair(certificate, raw_client, application):
    """A connected pair; `application(server)` handles the server's events."""
    der, _, _, scalar = certificate
    server = Side(wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar}),
                  None)
    server.on_event = application(server)
    client = Side(wirl.H3Connection(wirl.CLIENT, server_certificate=der, server_name=b"localhost"),
                  lambda event: None)
    if raw_client:
        client.connection._use_raw_streams()
    client.now = server.now = 1.0
    pump(client, server)
    server.connection.initiate_connection()
    if not raw_client:
        client.connection.initiate_connection()
    pump(client, server)
    return client, server


class Requests:
    """Opens requests from either kind of client and cancels them."""

    def __init__(self, client, raw):
        self.client, self.raw = client, raw
        self.streams = {}

    def open(self, end=False):
        if self.raw:
            stream_id = self.client.connection._open_stream()
            self.client.connection._send_stream_data(stream_id, HEADERS, end_stream=end)
            return stream_id
        stream = self.client.connection.send_request(b"GET", b"/", b"3", [(b"host", b"example")])
        if end:
            stream.end_message()
        self.streams[stream.stream_id] = stream
        return stream.stream_id

    def cancel(self, stream_id):
        if self.raw:
            # RESET_STREAM only: the request direction is abandoned, the
            # response direction stays the server's to end.
            self.client.connection._reset_stream(stream_id, H3_REQUEST_CANCELLED)
        else:
            self.streams.pop(stream_id).reset(H3_REQUEST_CANCELLED)


def canceller_application(answer):
    """A server application that answers each request when `answer`, and
    abandons its own side of every stream the client cancelled."""

    def application(server):
        def on_event(event):
            if isinstance(event, wirl.Request) and answer:
                server.connection.stream(event.stream_id).send_response(200)
            elif isinstance(event, wirl.RstStream):
                server.connection.stream(event.stream_id).reset()

        return on_event

    return application


@pytest.mark.parametrize("raw", [False, True], ids=["wirl client", "raw client"])
def test_requests_cancelled_before_an_answer_exhaust_the_budget(certificate, raw):
    client, server = make_pair(certificate, raw, canceller_application(answer=False))
    requests = Requests(client, raw)
    for _ in range(BUDGET):
        requests.cancel(requests.open())
        pump(client, server)
        assert client.connection.close_info() is None
    requests.cancel(requests.open())
    pump(client, server)
    info = client.connection.close_info()
    assert info is not None and info.is_application
    assert (info.error_code, info.reason) == (H3_EXCESSIVE_LOAD, b"HTTP/3 request flood")


def test_completed_requests_pay_the_budget_back(certificate):
    # Each early cancellation beside a request completed normally: far past
    # the budget in cancellations, and the connection carries on.
    def application(server):
        def on_event(event):
            # A request whose head carried its end has no EndOfMessage.
            ended = isinstance(event, wirl.Request) and event.end_stream
            if ended or isinstance(event, wirl.EndOfMessage):
                server.connection.stream(event.stream_id).send_response(204, end_stream=True)

        return on_event

    client, server = make_pair(certificate, False, application)
    requests = Requests(client, False)
    for _ in range(3 * BUDGET):
        requests.cancel(requests.open())
        requests.open(end=True)
        pump(client, server)
    assert client.connection.close_info() is None
    assert not server.connection.is_closed()


@pytest.mark.parametrize("raw", [False, True], ids=["wirl client", "raw client"])
def test_cancelled_downloads_keep_memory_flat(certificate, raw):
    # Requests answered, then cancelled by the client, thousands of times:
    # absorbed, with the server's records and the process's memory flat.
    client, server = make_pair(certificate, raw, canceller_application(answer=True))
    requests = Requests(client, raw)

    def cycles(count):
        for _ in range(count):
            stream_ids = [requests.open() for _ in range(4)]
            pump(client, server)
            for stream_id in stream_ids:
                requests.cancel(stream_id)
            pump(client, server)
            if raw:
                # The raw client learns of the server's resets, so its own
                # streams retire too.
                for stream_id in stream_ids:
                    client.connection._read_stream(stream_id)
        assert client.connection.close_info() is None

    cycles(200)  # warm up caches and allocator pools
    blocks_before, rss_before = settle()
    cycles(1000)
    blocks_after, rss_after = settle()
    assert blocks_after - blocks_before < 200, (blocks_before, blocks_after)
    assert rss_after - rss_before < 4 * 1024 * 1024, (rss_before, rss_after)
