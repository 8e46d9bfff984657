"""Resumption and 0-RTT with aioquic as a black-box peer, over HTTP/3 on
both sides, datagram to datagram in memory.

Our server issues tickets that aioquic's client resumes, sending its request
in 0-RTT packets that we take before the handshake completes; a second
resumption with the same ticket gets no early data. aioquic's server issues
tickets that our client resumes with its request in 0-RTT packets; when
aioquic no longer knows the ticket, our client's early data is refused and
the request, sent again in 1-RTT packets, still arrives whole."""

import pytest

import wirl
from quic_support import WirlEndpoint, make_certificate, run, settle, wirl_client, wirl_server

aioquic = pytest.importorskip("aioquic")
from aioquic.h3.connection import H3_ALPN, H3Connection  # noqa: E402
from aioquic.h3.events import DataReceived, HeadersReceived  # noqa: E402
from aioquic.quic.events import HandshakeCompleted  # noqa: E402
from aioquic_support import PEER_ADDRESS, AioquicEndpoint, client_configuration, server_configuration  # noqa: E402

ALL_EARLY_DATA = 0xFFFFFFFF
BODY = bytes(range(256)) * 8


class Resumption:
    def __init__(self, identity, psk):
        self.identity = identity
        self.psk = psk


class AioquicH3(AioquicEndpoint):
    """aioquic's QUIC and HTTP/3 connections behind the loop's endpoint
    interface; a server is created by the first datagram it receives."""

    def __init__(self, configuration, **connection_arguments):
        super().__init__(configuration, **connection_arguments)
        self.h3 = None
        self.h3_events = []
        if configuration.is_client:
            self._create()
            self.connection.connect(PEER_ADDRESS, now=self.now)

    def _create(self, **extra):
        super()._create(**extra)
        self.h3 = H3Connection(self.connection)

    def _on_event(self, event):
        super()._on_event(event)
        self.h3_events.extend(self.h3.handle_event(event))

    def handshake(self):
        return next((e for e in self.events if isinstance(e, HandshakeCompleted)), None)

    def request(self, path):
        stream_id = self.connection.get_next_available_stream_id()
        self.h3.send_headers(stream_id, [(b":method", b"POST"), (b":scheme", b"https"), (b":authority", b"localhost"),
                                         (b":path", path)])
        self.h3.send_data(stream_id, BODY, end_stream=True)
        return stream_id

    def message(self, stream_id):
        """(headers, body) once the stream's message has ended, else None."""
        events = [e for e in self.h3_events if getattr(e, "stream_id", None) == stream_id]
        if not any(e.stream_ended for e in events):
            return None
        headers = next(e.headers for e in events if isinstance(e, HeadersReceived))
        return headers, b"".join(e.data for e in events if isinstance(e, DataReceived))


class WirlH3(WirlEndpoint):
    def __init__(self, connection):
        super().__init__(connection)
        self.received = []

    def receive(self, datagram):
        super().receive(datagram)
        while (event := self.connection.next_event()) not in (wirl.NEED_DATA, wirl.CONNECTION_CLOSED):
            self.received.append(event)

    def message(self):
        """The request or response with its body, once it has ended."""
        if not any(isinstance(e, wirl.EndOfMessage) for e in self.received):
            return None
        head = next(e for e in self.received if isinstance(e, (wirl.Request, wirl.Response)))
        return head, b"".join(e.data for e in self.received if isinstance(e, wirl.Data))


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


# Every server connection of ours in these tests is the same server again:
# they share the key that seals the tickets.
TICKET_KEY = bytes(range(32))


def our_server(certificate):
    return WirlH3(wirl_server(certificate, raw_streams=False, ticket_key=TICKET_KEY))


def our_client(certificate, **arguments):
    return WirlH3(wirl_client(certificate, raw_streams=False, server_name=b"localhost", **arguments))


def aioquic_client(**arguments):
    configuration = client_configuration(H3_ALPN)
    configuration.server_name = "localhost"
    for name in ("session_ticket",):
        if name in arguments:
            setattr(configuration, name, arguments.pop(name))
    return AioquicH3(configuration, **arguments)


def aioquic_server(certificate, tmp_path, tickets):
    """An aioquic server whose tickets live in `tickets`; each is handed out
    once, so resuming a ticket a second time finds nothing."""
    return AioquicH3(server_configuration(certificate, tmp_path, H3_ALPN),
                     session_ticket_handler=lambda t: tickets.__setitem__(t.ticket, t),
                     session_ticket_fetcher=lambda label: tickets.pop(label, None))


def first_flight(client, server, now):
    """Delivers what the client sends before hearing from the server."""
    client.now = server.now = now
    for datagram in client.send():
        server.receive(datagram)


def answer(server, stream_id, body):
    handle = server.connection.stream(stream_id)
    handle.send_response(200, [(b"content-length", str(len(body)).encode())])
    handle.send_data(body)
    handle.end_message()


def test_aioquic_client_resumes_our_tickets_with_early_data(certificate):
    tickets = []
    client = aioquic_client(session_ticket_handler=tickets.append)
    server = our_server(certificate)
    now = run(client, server, until=lambda: client.handshake() is not None)
    now = settle(client, server, now)  # our server confirms on aioquic's Finished
    server.now = now
    server.connection.handle_timeout(int(now * 1e6))  # the time the ticket is issued at
    server.connection.send_session_ticket(b"a ticket from wirl", lifetime=3600, age_add=0x0BADF00D, nonce=b"\x07",
                                          max_early_data_size=ALL_EARLY_DATA)
    now = run(client, server, until=lambda: tickets, start=now)
    (ticket,) = tickets
    # The ticket aioquic keeps is our sealed one: the bytes we chose travel
    # encrypted inside it.
    assert b"a ticket from wirl" not in ticket.ticket and ticket.max_early_data_size == ALL_EARLY_DATA

    for use, early_data in enumerate((True, False)):
        now += 0.5
        client = aioquic_client(session_ticket=ticket)
        server = our_server(certificate)
        stream_id = client.request(b"/early/%d" % use)
        first_flight(client, server, now)
        early = [e for e in server.received if isinstance(e, wirl.Request)]
        assert bool(early) == early_data, "the request arrived in 0-RTT packets only on the ticket's first use"
        now = run(client, server, until=lambda: server.message() is not None, start=now)
        request, body = server.message()
        assert request.target == b"/early/%d" % use and body == BODY
        answer(server, request.stream_id, b"answered")
        now = run(client, server, until=lambda: client.message(stream_id) is not None, start=now)
        headers, body = client.message(stream_id)
        assert (b":status", b"200") in headers and body == b"answered"
        completed = client.handshake()
        assert completed.session_resumed and completed.early_data_accepted == early_data


def resumed_wirl_client(certificate, received, remembered, elapsed_ms):
    age = (elapsed_ms + received.age_add) % 2**32
    return our_client(certificate, resumption=Resumption(received.ticket, received.psk), obfuscated_ticket_age=age,
                       early_data=True, remembered_transport_params=remembered)


def test_our_client_resumes_aioquic_tickets_with_early_data(certificate, tmp_path):
    tickets = {}
    server = aioquic_server(certificate, tmp_path, tickets)
    client = our_client(certificate)
    now = run(client, server, until=lambda: client.connection.session_tickets())
    received = client.connection.session_tickets()[0]
    remembered = client.connection.peer_transport_params()
    assert received.psk is not None and received.max_early_data_size == ALL_EARLY_DATA
    assert received.ticket in tickets

    # The first resumption carries the request in 0-RTT; aioquic hands a
    # ticket out once, so the second finds none: a full handshake, our
    # early data refused and sent again.
    for use, early_data in enumerate((True, False)):
        now += 0.5
        client = resumed_wirl_client(certificate, received, remembered, elapsed_ms=500 * (use + 1))
        server = aioquic_server(certificate, tmp_path, tickets)
        stream = client.connection.send_request(b"POST", b"/early/%d" % use, b"3", [(b"host", b"localhost")])
        stream.send_data(BODY)
        stream.end_message()
        first_flight(client, server, now)
        early = [e for e in server.h3_events if isinstance(e, HeadersReceived)]
        assert bool(early) == early_data, "the request arrived in 0-RTT packets only on the ticket's first use"
        now = run(client, server, until=lambda: server.message(stream.stream_id) and server.handshake(), start=now)
        headers, body = server.message(stream.stream_id)
        assert (b":path", b"/early/%d" % use) in headers and body == BODY
        assert [type(e) for e in server.h3_events].count(HeadersReceived) == 1, "the request arrived twice"
        completed = server.handshake()
        assert completed.session_resumed == early_data and completed.early_data_accepted == early_data
        server.h3.send_headers(stream.stream_id, [(b":status", b"200")])
        server.h3.send_data(stream.stream_id, b"from aioquic", end_stream=True)
        now = run(client, server, until=lambda: client.message() is not None, start=now)
        response, body = client.message()
        assert response.status_code == 200 and body == b"from aioquic"
