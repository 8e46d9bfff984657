"""Session tickets and resumption between two wirl HTTP/3 connections in
memory: send_session_ticket and its refusals, the tickets a client keeps,
the server's transport parameters a client remembers, and later connections
that resume a ticket and send an HTTP/3 request in 0-RTT packets. The
server takes such a request from the client's first flight when it accepts
early data (once per ticket, within the ticket's lifetime, when the ticket
allowed it and the ages agree); otherwise the request is sent again in
1-RTT packets and arrives whole all the same.

Tickets are sealed under the issuing server's ticket key: a later server
resumes one only when it holds that key (current or previous) and has the
same certificate and ALPN, and takes its early data only when its limits
are not below those the ticket remembers. A client offers a ticket only to
the server name and pinned certificate it came from."""

import hashlib

import pytest

import wirl
from quic_support import WirlEndpoint, make_certificate, settle

ALL_EARLY_DATA = 0xFFFFFFFF
REFUSED = ("cannot send a TLS session ticket before the HTTP/3 server handshake is confirmed, "
           "or the ticket fields are invalid")


# The key the servers of these tests share: each new server connection is
# the same server again, as an endpoint's connections are.
TICKET_KEY = bytes(range(32))


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


@pytest.fixture(scope="module")
def other_certificate():
    return make_certificate()


class Side(WirlEndpoint):
    def events(self):
        out = []
        while True:
            event = self.connection.next_event()
            if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
                return out
            out.append(event)


class Resumption:
    def __init__(self, identity, psk):
        self.identity = identity
        self.psk = psk


def new_server(certificate, ticket_key=TICKET_KEY, **kwargs):
    der, _, _, scalar = certificate
    return Side(wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar},
                                  ticket_key=ticket_key, **kwargs))


def new_client(certificate, **kwargs):
    arguments = {"server_certificate": certificate[0], "server_name": b"localhost", **kwargs}
    return Side(wirl.H3Connection(wirl.CLIENT, **arguments))


def connect(certificate, now=1.0, **client_kwargs):
    """An established (client, server, now)."""
    client, server = new_client(certificate, **client_kwargs), new_server(certificate)
    now = settle(client, server, now)
    return client, server, now


def at(side, now):
    """Makes `now` the connection's current time (it stamps issued tickets)."""
    side.now = now
    side.connection.handle_timeout(int(round(now * 1e6)))


@pytest.fixture
def pair(certificate):
    return connect(certificate)


def hex_bytes(text):
    return bytes.fromhex(text.replace(" ", ""))


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"ticket": "text"}, TypeError, "ticket must be bytes"),
        ({"lifetime": 2**32}, ValueError, "lifetime and age_add must fit in uint32"),
        ({"age_add": 2**32}, ValueError, "lifetime and age_add must fit in uint32"),
        ({"lifetime": -1}, OverflowError, None),
        ({"age_add": "1"}, TypeError, None),
        ({"nonce": "n"}, TypeError, "nonce must be bytes or None"),
        ({"extensions": bytearray()}, TypeError, "extensions must be bytes or None"),
        ({"max_early_data_size": 2**32}, ValueError, "max_early_data_size must fit in uint32"),
        ({"max_early_data_size": -1}, ValueError, "max_early_data_size must fit in uint32"),
        ({"max_early_data_size": "1"}, ValueError, "max_early_data_size must fit in uint32"),
        ({"nonce": b"n" * 256}, wirl.LocalProtocolError, REFUSED),
        ({"ticket": b""}, wirl.LocalProtocolError, REFUSED),
        ({"ticket": b"t" * 3585}, wirl.LocalProtocolError, REFUSED),  # its sealed form must fit 4096 bytes
        ({"ticket": b"t" * 4097}, wirl.LocalProtocolError, REFUSED),
        ({"extensions": b"\x00"}, wirl.LocalProtocolError, REFUSED),
        ({"extensions": hex_bytes("7a7a 0000 7a7a 0000")}, wirl.LocalProtocolError, REFUSED),
        ({"extensions": hex_bytes("002a 0004 00001000"), "max_early_data_size": 1}, wirl.LocalProtocolError, REFUSED),
        ({"extensions": hex_bytes("7a7a 0ff5") + bytes(4085), "max_early_data_size": 1},
         wirl.LocalProtocolError, REFUSED),
    ],
)
def test_send_session_ticket_refusals(pair, kwargs, error, message):
    _, server, _ = pair
    arguments = {"ticket": b"ticket", **kwargs}
    with pytest.raises(error, match=message):
        server.connection.send_session_ticket(**arguments)
    assert server.connection.data_to_send() == [], "a refused ticket queued bytes"


def test_send_session_ticket_needs_a_confirmed_server(certificate):
    client, server = new_client(certificate), new_server(certificate)
    with pytest.raises(wirl.LocalProtocolError, match="no datagram received yet"):
        server.connection.send_session_ticket(b"ticket")
    # The server has the client's Initial and has answered; the client
    # Finished has not arrived yet.
    for datagram in client.send():
        server.receive(datagram)
    with pytest.raises(wirl.LocalProtocolError, match=REFUSED):
        server.connection.send_session_ticket(b"ticket")
    for datagram in server.send():
        client.receive(datagram)
    with pytest.raises(wirl.LocalProtocolError, match=REFUSED):
        client.connection.send_session_ticket(b"ticket")
    for datagram in client.send():
        server.receive(datagram)
    psk = server.connection.send_session_ticket(b"ticket")
    assert isinstance(psk, bytes) and len(psk) == 32
    closed = wirl.H3Connection(wirl.CLIENT, server_certificate=certificate[0])
    assert closed.session_tickets() == []


@pytest.mark.parametrize(
    "kwargs,extensions,max_early_data_size",
    [
        ({}, b"", None),
        ({"lifetime": 7200, "age_add": 2**32 - 1, "nonce": b"\x00" * 255, "max_early_data_size": ALL_EARLY_DATA},
         hex_bytes("002a 0004 ffffffff"), ALL_EARLY_DATA),
        # A block given as it is, early_data included, goes out unchanged.
        ({"extensions": hex_bytes("7a7a 0002 abcd 002a 0004 00004000")}, hex_bytes("7a7a 0002 abcd 002a 0004 00004000"),
         0x4000),
        ({"extensions": hex_bytes("7a7a 0000"), "max_early_data_size": 0}, hex_bytes("7a7a 0000 002a 0004 00000000"), 0),
        ({"nonce": None, "extensions": None}, b"", None),
    ],
)
def test_tickets_reach_the_client_with_the_same_psk(certificate, pair, kwargs, extensions, max_early_data_size):
    client, server, now = pair
    ticket = b"opaque ticket " + bytes(range(40))
    psk = server.connection.send_session_ticket(ticket, **kwargs)
    settle(client, server, now)
    (received,) = client.connection.session_tickets()
    # The client gets the ticket sealed: the application's bytes and the
    # session's state travel encrypted.
    assert ticket not in received.ticket and psk not in received.ticket
    assert len(received.ticket) <= 4096
    # Where it came from: the server name, and the certificate that
    # authenticated the server.
    assert received.server_name == b"localhost"
    assert received.server_leaf_hash == hashlib.sha256(certificate[0]).digest()
    assert received.lifetime == kwargs.get("lifetime", 0) and received.age_add == kwargs.get("age_add", 0)
    assert received.nonce == (kwargs.get("nonce") or b"")
    assert received.extensions == extensions
    assert received.max_early_data_size == max_early_data_size
    assert received.psk == psk and len(psk) == 32
    assert psk.hex() not in repr(received) and repr(ticket) not in repr(received)
    assert server.connection.session_tickets() == []


def test_ticket_sizes_and_the_newest_eight(pair):
    client, server, now = pair
    largest = bytes(range(256)) * 14  # 3584 bytes
    psk = server.connection.send_session_ticket(largest)
    now = settle(client, server, now)
    assert [t.psk for t in client.connection.session_tickets()] == [psk]
    psks = [server.connection.send_session_ticket(b"ticket %d" % i, nonce=bytes([i])) for i in range(9)]
    settle(client, server, now)
    tickets = client.connection.session_tickets()
    assert [t.psk for t in tickets] == psks[1:]
    assert len({t.psk for t in tickets}) == 8, "each nonce gives its own PSK"
    assert len({t.ticket for t in tickets}) == 8


def test_peer_transport_params(certificate):
    client, server = new_client(certificate), new_server(certificate)
    assert client.connection.peer_transport_params() is None
    settle(client, server)
    remembered = client.connection.peer_transport_params()
    assert isinstance(remembered, bytes) and remembered
    assert server.connection.peer_transport_params() is None
    # What a client remembers is what a later client takes back.
    wirl.H3Connection(wirl.CLIENT, server_certificate=certificate[0], remembered_transport_params=remembered)


def issue(client, server, now, ticket, lifetime=3600, age_add=0x5EED5EED, max_early_data_size=ALL_EARLY_DATA):
    """Sends one ticket at `now` and returns (SessionTicket, remembered
    transport parameters, time)."""
    at(server, now)
    psk = server.connection.send_session_ticket(ticket, lifetime=lifetime, age_add=age_add, nonce=ticket[-2:],
                                                max_early_data_size=max_early_data_size)
    settle(client, server, now)
    received = client.connection.session_tickets()[-1]
    assert received.psk == psk
    return received, client.connection.peer_transport_params(), now


def resume_with_request(certificate, received, remembered, issued_at, now, age_offset_ms=0, early_data=True,
                        server_options=None, client_options=None):
    """A new connection at `now` that resumes `received` and sends a POST in
    0-RTT, to a server made with `server_options`. Returns whether the
    server had the request from the client's first flight alone; the
    handshake's resumption is left in `resume_with_request.resumed`."""
    age = (round((now - issued_at) * 1000) + age_offset_ms + received.age_add) % 2**32
    client = new_client(certificate, resumption=received, obfuscated_ticket_age=age, early_data=early_data,
                        remembered_transport_params=remembered, **(client_options or {}))
    server = new_server(certificate, **(server_options or {}))
    client.now = server.now = now
    body = bytes(range(256)) * 12
    stream = client.connection.send_request(b"POST", b"/upload", b"3", [(b"host", b"localhost")])
    stream.send_data(body)
    stream.end_message()
    for datagram in client.send():
        server.receive(datagram)
    early_events = server.events()
    now = settle(client, server, now)
    events = early_events + server.events()
    requests = [e for e in events if isinstance(e, wirl.Request)]
    assert len(requests) == 1 and requests[0].target == b"/upload"
    assert b"".join(e.data for e in events if isinstance(e, wirl.Data)) == body
    assert [type(e) for e in events].count(wirl.EndOfMessage) == 1
    handle = server.connection.stream(requests[0].stream_id)
    handle.send_response(200, [(b"content-length", b"2")])
    handle.send_data(b"ok")
    handle.end_message()
    settle(client, server, now)
    response = [type(e) for e in client.events()]
    assert response[-3:] == [wirl.Response, wirl.Data, wirl.EndOfMessage]
    assert client.connection.session_resumed() == server.connection.session_resumed()
    resume_with_request.resumed = server.connection.session_resumed()
    return any(isinstance(e, wirl.Request) for e in early_events)


@pytest.mark.parametrize(
    "ticket_kwargs,attempts",
    [
        # (age offset ms, early data expected) per connection, in order.
        ({}, [(0, True), (0, False), (0, False)]),
        ({}, [(9990, True)]),
        ({}, [(-9990, True)]),
        ({}, [(10010, False)]),
        ({"lifetime": 0}, [(0, False)]),
        ({"max_early_data_size": None}, [(0, False)]),
        ({"max_early_data_size": 0}, [(0, False)]),
        ({"lifetime": 1}, [(0, False)]),  # two seconds later the ticket has expired
    ],
    ids=["single use", "age 9990 ms behind", "age 9990 ms ahead", "age 10010 ms off", "lifetime 0",
         "no early data", "max_early_data_size 0", "expired"],
)
def test_early_request_accepted_once_and_sent_again_when_refused(certificate, ticket_kwargs, attempts):
    client, server, now = connect(certificate)
    ticket = b"ticket for %r" % sorted(ticket_kwargs.items()) + bytes(8)
    received, remembered, issued_at = issue(client, server, now, ticket, **ticket_kwargs)
    for offset, expected in attempts:
        now += 2.0
        assert resume_with_request(certificate, received, remembered, issued_at, now, offset) == expected


def test_without_early_data_nothing_leaves_before_the_handshake(certificate):
    client, server, now = connect(certificate)
    received, remembered, issued_at = issue(client, server, now, b"ticket without early data request")
    assert not resume_with_request(certificate, received, remembered, issued_at, now + 1.0, early_data=False)


@pytest.mark.parametrize(
    "server_options,resumed,early_data",
    [
        ({}, True, True),
        ({"ticket_key": bytes(32)}, False, False),
        ({"ticket_key": None}, False, False),  # a key drawn for that connection alone
        ({"ticket_key": (bytes(32), TICKET_KEY)}, True, True),  # rotated: the ticket's key is the previous one
        ({"ticket_key": (bytes(32), bytes([1]) * 32)}, False, False),
        ({"certificate": "other"}, False, False),
        ({"alpn": b"h3-other"}, False, False),
        ({"transport_params": {"initial_max_data": 500_000}}, True, False),
        ({"transport_params": {"initial_max_streams_bidi": 4}}, True, False),
        ({"transport_params": {"initial_max_data": 2_000_000}}, True, True),
    ],
    ids=["the same server", "another ticket key", "a key of its own", "the key rotated", "the key rotated twice", "another certificate",
         "another ALPN", "initial_max_data lowered", "initial_max_streams_bidi lowered", "limits raised"],
)
def test_a_ticket_resumes_only_on_the_server_it_is_bound_to(certificate, other_certificate, server_options, resumed,
                                                             early_data):
    client, server, now = connect(certificate)
    received, remembered, issued_at = issue(client, server, now, b"a bound ticket")
    server_options = dict(server_options)
    # A client handed the ticket without its origin offers it to whichever
    # server it pins (what a server must not take from another's holder).
    target = other_certificate if server_options.pop("certificate", None) else certificate
    client_options = {}
    if "alpn" in server_options:
        client_options["alpn"] = server_options["alpn"]
    bare = Resumption(received.ticket, received.psk)
    bare.age_add = received.age_add
    assert resume_with_request(target, bare, remembered, issued_at, now + 1.0, server_options=server_options,
                               client_options=client_options) == early_data
    assert resume_with_request.resumed == resumed


def test_ticket_key_arguments():
    for value, error in [(bytes(31), ValueError), ((bytes(32),) * 3, ValueError), ([], ValueError),
                         ((bytes(32), b"x"), ValueError), (32, TypeError), ("k" * 32, TypeError)]:
        with pytest.raises(error, match="ticket_key must be 32 bytes, or a sequence of one or two 32-byte keys"):
            wirl.H3Connection(wirl.SERVER, ticket_key=value)
    for value in (bytes(32), (bytes(32),), [bytes(32), bytes([1]) * 32]):
        wirl.H3Connection(wirl.SERVER, ticket_key=value)
    with pytest.raises(ValueError, match="ticket_key is only valid for HTTP/3 servers"):
        wirl.H3Connection(wirl.CLIENT, ticket_key=bytes(32))


def test_a_client_offers_a_ticket_only_to_its_server_name_and_pin(certificate, other_certificate):
    client, server, now = connect(certificate)
    received, _, issued_at = issue(client, server, now, b"a ticket for localhost")
    other_name = "issued under another server_name"
    other_pin = "authenticated with another certificate than the client pins"
    cases = [
        ({}, None),
        ({"server_name": b"example.com"}, other_name),
        ({"server_name": None}, other_name),
        ({"server_certificate": other_certificate[0]}, other_pin),
        # A session records the leaf, not its key: a key pin cannot be shown
        # to hold for it.
        ({"server_certificate": None, "pinned_public_key": bytes(32)}, other_pin),
        # Chain verification trusts the name, which the first handshake
        # verified.
        ({"server_certificate": None}, None),
    ]
    for options, message in cases:
        arguments = {"resumption": received, "early_data": True, **options}
        if message is None:
            new_client(certificate, **arguments)
            continue
        with pytest.raises(ValueError, match=message):
            new_client(certificate, **arguments)
    # A ticket received on a resumed connection keeps the origin of the
    # session it resumed: no certificate was seen in that handshake.
    age = (1000 + received.age_add) % 2**32
    later = new_client(certificate, resumption=received, obfuscated_ticket_age=age)
    server = new_server(certificate)
    now = settle(later, server, issued_at + 1.0)
    assert later.connection.session_resumed()
    issue(later, server, now, b"a ticket from a resumed connection")
    (again,) = later.connection.session_tickets()
    assert (again.server_name, again.server_leaf_hash) == (received.server_name, received.server_leaf_hash)
    with pytest.raises(ValueError, match=other_pin):
        new_client(other_certificate, resumption=again)
