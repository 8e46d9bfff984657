"""QuicEndpoint: many HTTP/3 connections behind one UDP socket, in memory.

The network of endpoint_support carries datagrams between endpoints with a
delay on a virtual clock. These tests check what a server behind one socket
must get right: routing by connection ID, new connections only for real
Initials, Version Negotiation, Retry with authenticated tokens, connection
IDs kept available as the peer retires them, stateless resets that hit
only the connection they name, timers, tables that empty again, and
session tickets that resume only on endpoints holding the ticket key.
"""

from __future__ import annotations

import gc
import os
import sys

import pytest

import wirl
from endpoint_support import SERVER, Server, Setup, body_for, credentials, microseconds
from quic_support import make_certificate_chain


@pytest.fixture(scope="module")
def certificates():
    return make_certificate_chain()



def long_header(version, dcid, scid, rest=b"", first=0xC0):
    return bytes([first]) + version.to_bytes(4, "big") + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + rest


def test_clients_on_separate_and_shared_sockets(certificates):
    setup = Setup(certificates)
    alone = setup.client(setup.client_endpoint(("198.51.100.1", 5000)))
    shared = setup.client_endpoint(("198.51.100.2", 5000))
    first, second = setup.client(shared), setup.client(shared)
    for index, client in enumerate((alone, first, second)):
        status, body = setup.fetch(client, f"/size/{30_000 + index}")
        assert status == 200
        assert body == body_for(f"/size/{30_000 + index}", 30_000 + index)
    assert len(setup.endpoint.connections) == 3
    assert len(shared.connections) == 2
    # An upload on one connection of the shared socket while the other
    # downloads: neither sees the other's stream.
    setup.run(lambda: first.ready() and second.ready())
    upload = first.get("/upload", body=os.urandom(200_000))
    download = second.get("/size/200000")
    setup.run(lambda: first.done(upload) and second.done(download))
    assert first.body(upload) == b"200000"
    assert second.body(download) == body_for("/size/200000", 200_000)
    # Each server connection got as many connection IDs as its peer allows
    # (2 by default), and every one of them routes to it.
    for connection in setup.endpoint.connections:
        ids = connection.local_connection_ids()
        assert len(ids) == 2
        for entry in ids:
            assert setup.endpoint._routes[entry.connection_id].connection is connection


STATELESS_CASES = [
    # (name, datagram, what comes back)
    ("unknown version, full size", long_header(0x1A2A3A4A, b"D" * 8, b"S" * 5, bytes(1200)), "version negotiation"),
    ("unknown version, short datagram", long_header(0x1A2A3A4A, b"D" * 8, b"S" * 5, bytes(100)), None),
    ("short header, unknown connection ID", bytes([0x45]) + b"U" * 8 + bytes(40), "reset"),
    ("short header of 21 bytes", bytes([0x45]) + b"U" * 8 + bytes(12), None),
    ("short header without the fixed bit", bytes([0x05]) + b"U" * 8 + bytes(40), None),
    ("not QUIC", bytes(50), None),
    ("Initial below 1200 bytes", long_header(1, b"D" * 8, b"S" * 5, bytes(300)), None),
    ("Initial with a 4-byte ID", long_header(1, b"D" * 4, b"S" * 5, bytes(1200)), None),
    ("Initial that does not open", long_header(1, b"D" * 8, b"S" * 5, b"\x00\x44\xb0" + os.urandom(1200)), None),
    ("Handshake packet for nobody", long_header(1, b"D" * 8, b"S" * 5, bytes(1200), first=0xE0), None),
    ("Version Negotiation for nobody", long_header(0, b"D" * 8, b"S" * 5, b"\x00\x00\x00\x01"), None),
]


@pytest.mark.parametrize("name, datagram, answer", STATELESS_CASES, ids=[case[0] for case in STATELESS_CASES])
def test_datagrams_that_create_no_connection(certificates, name, datagram, answer):
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates))
    endpoint.receive_datagram(datagram, ("203.0.113.9", 999), 1_000_000)
    assert endpoint.connections == [] and endpoint.accept() == []
    assert endpoint._routes == {} and endpoint.next_timeout() is None
    out = endpoint.datagrams_to_send()
    if answer is None:
        assert out == []
        return
    (reply, address), = out
    assert address == ("203.0.113.9", 999)
    if answer == "version negotiation":
        # The IDs echoed crosswise (RFC 9000 §17.2.1) and version 1 offered.
        assert reply == long_header(0, b"S" * 5, b"D" * 8, b"\x00\x00\x00\x01", first=0xC0)
    else:
        # Looks like a short header, shorter than what caused it (no reset
        # loops), at least 21 bytes, and ends in the token of the ID named.
        assert 0x40 <= reply[0] <= 0x7F
        assert 21 <= len(reply) < len(datagram)
        assert reply[-16:] == endpoint._reset_token(b"U" * 8)


def test_stateless_resets_are_limited_in_rate(certificates):
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), stateless_resets_per_second=50)
    stale = bytes([0x41]) + b"S" * 8 + bytes(60)
    for index in range(1000):
        endpoint.receive_datagram(stale, ("203.0.113.9", 1000 + index), 1_000_000)
    assert len(endpoint.datagrams_to_send()) == 50
    for index in range(1000):  # half a second later: half the budget is back
        endpoint.receive_datagram(stale, ("203.0.113.9", 1000 + index), 1_500_000)
    assert len(endpoint.datagrams_to_send()) == 25


def test_a_stateless_reset_closes_the_connection_it_targets_and_no_other(certificates):
    secret = os.urandom(32)
    setup = Setup(certificates, secret=secret)
    endpoint = setup.client_endpoint(("198.51.100.1", 5000))
    target, bystander = setup.client(endpoint), setup.client(endpoint)
    for client in (target, bystander):
        assert setup.fetch(client, "/size/10")[0] == 200
    target_ids = [entry.connection_id for entry in setup.server.connections[0].local_connection_ids()]
    # A server that lost its state but kept its secret (a restart) answers
    # a packet for the target's connection ID with a stateless reset.
    restarted = wirl.QuicEndpoint(credentials=credentials(certificates), secret=secret)
    restarted.receive_datagram(bytes([0x41]) + target_ids[0] + os.urandom(40), ("198.51.100.1", 5000), 2_000_000)
    (reset, _), = restarted.datagrams_to_send()
    # The same shape with another token first: nothing closes.
    forged = reset[:-16] + os.urandom(16)
    endpoint.receive_datagram(forged, SERVER, microseconds(setup.network.now))
    assert not target.connection.is_closed() and not bystander.connection.is_closed()
    # The reset names no connection ID of the client's; the client endpoint
    # offers it to its connections to that address and the target's token
    # matches.
    endpoint.receive_datagram(reset, SERVER, microseconds(setup.network.now))
    assert target.connection.is_closed()
    assert not bystander.connection.is_closed()
    endpoint.datagrams_to_send()
    assert endpoint.connections == [bystander.connection]
    assert setup.fetch(bystander, "/size/2000")[1] == body_for("/size/2000", 2000)


def test_retry_sends_every_client_through_a_token(certificates):
    setup = Setup(certificates, retry=True)
    retries = []

    def watch(source, destination, data):
        if source == SERVER and data[0] & 0xF0 == 0xF0:
            retries.append(destination)
        return data

    setup.network.tamper = watch
    clients = [setup.client(setup.client_endpoint(("198.51.100.1", 5000 + n))) for n in range(3)]
    for client in clients:
        assert setup.fetch(client, "/size/5000") == (200, body_for("/size/5000", 5000))
    assert sorted(retries) == sorted(("198.51.100.1", 5000 + n) for n in range(3))
    # The validated clients were not held to three times what they sent.
    assert len(setup.endpoint.connections) == 3


def test_retry_tokens_are_bound_to_address_time_and_connection_id(certificates):
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), retry=True, token_lifetime=5_000_000)
    client = wirl.H3Connection(wirl.CLIENT, server_name=b"localhost", server_certificate=certificates.leaf_der)
    first = client.data_to_send()[0]
    endpoint.receive_datagram(first, ("198.51.100.1", 5000), 1_000_000)
    (retry, _), = endpoint.datagrams_to_send()
    assert endpoint.connections == []  # nothing kept before the token returns
    client.receive_datagram(retry, 1_010_000)
    again = client.data_to_send()[0]
    header = wirl.parse_datagram_header(again)
    assert header.token

    cases = [
        ("another address", ("198.51.100.66", 5000), 1_020_000, again),
        ("after its lifetime", ("198.51.100.1", 5000), 7_000_000, again),
        ("a token with one bit flipped", ("198.51.100.1", 5000), 1_020_000,
         again.replace(header.token, header.token[:-1] + bytes([header.token[-1] ^ 1]))),
    ]
    for name, address, now, datagram in cases:
        endpoint.receive_datagram(datagram, address, now)
        assert endpoint.connections == [], name
        # Refused silently: no second Retry that a spoofer could loop on.
        assert endpoint.datagrams_to_send() == [], name
    endpoint.receive_datagram(again, ("198.51.100.1", 5000), 1_020_000)
    assert len(endpoint.accept()) == 1


@pytest.mark.parametrize("moved, later, retried", [(False, 0.0, False), (True, 0.0, True), (False, 3.0, True)],
                         ids=["same address", "another address", "expired"])
def test_new_token_skips_retry_only_where_and_while_it_is_valid(certificates, moved, later, retried):
    # A NEW_TOKEN token proves the address it was issued to, for a while: a
    # later connection from there comes straight in; from another address or
    # past the token's lifetime it is sent through Retry like one without a
    # token, and still gets in.
    setup = Setup(certificates, retry=True, new_token_lifetime=2_000_000)
    retries = []
    setup.network.tamper = lambda s, d, data: (retries.append(d) if s == SERVER and data[0] & 0xF0 == 0xF0 else None) or data
    endpoint = setup.client_endpoint(("198.51.100.1", 5000))
    first = setup.client(endpoint)
    setup.fetch(first, "/size/10")
    setup.run(lambda: first.connection.validation_tokens())
    token = first.connection.validation_tokens()[0]
    assert retries == [("198.51.100.1", 5000)]
    setup.network.now += later
    if moved:
        endpoint = setup.client_endpoint(("198.51.100.2", 5000))
    second = setup.client(endpoint, validation_token=token)
    assert setup.fetch(second, "/size/10")[0] == 200
    expected = [("198.51.100.2" if moved else "198.51.100.1", 5000)] if retried else []
    assert retries[1:] == expected


def test_connections_stay_reachable_as_the_client_switches_ids(certificates):
    setup = Setup(certificates)
    client = setup.client(setup.client_endpoint(("198.51.100.1", 5000)))
    setup.fetch(client, "/size/10")
    connection = setup.endpoint.connections[0]
    # The client moves to the ID the server issued; requests still arrive.
    client.connection.use_peer_connection_id(1)
    assert setup.fetch(client, "/size/20000")[1] == body_for("/size/20000", 20_000)
    assert setup.endpoint.connections == [connection]


def test_timers_come_from_a_heap_and_closed_connections_leave_the_tables(certificates):
    setup = Setup(certificates, transport_params={"max_idle_timeout": 2_000})
    endpoint = setup.client_endpoint(("198.51.100.1", 5000))
    clients = [setup.client(endpoint) for _ in range(5)]
    for client in clients:
        setup.fetch(client, "/size/10")
    assert len(setup.endpoint.connections) == 5
    deadline = setup.endpoint.next_timeout()
    assert deadline == min(c.next_timeout() for c in setup.endpoint.connections)
    # Idle: every connection times out on both sides and is dropped.
    setup.run(lambda: not setup.endpoint.connections and not endpoint.connections)
    assert setup.endpoint._routes == {} and endpoint._routes == {}
    assert setup.endpoint.next_timeout() is None
    assert setup.endpoint._half_open == 0
    assert setup.network.now < 1.0 + 2.0 + 1.0


def test_two_hundred_clients_with_retry_amid_garbage(certificates):
    """200 clients at once, each its own connection and socket, through
    Retry, with garbage, unknown versions and stale short headers mixed in;
    afterwards every table is empty and memory is back where it started."""

    def one_round():
        setup = Setup(certificates, retry=True, secret=b"k" * 32)
        clients = []
        for n in range(200):
            endpoint = setup.client_endpoint((f"198.51.{n // 100}.{n % 100}", 4000 + n))
            clients.append(setup.client(endpoint))
        for n in range(200):
            setup.network.inject(os.urandom(60 + n), ("203.0.113.1", n), SERVER)
            setup.network.inject(long_header(0xBABABABA, os.urandom(8), b"", bytes(1200)), ("203.0.113.2", n), SERVER)
            setup.network.inject(bytes([0x40]) + os.urandom(8) + bytes(30), ("203.0.113.3", n), SERVER)
        setup.run(lambda: all(client.ready() for client in clients))
        streams = [client.get(f"/size/{1000 + n}") for n, client in enumerate(clients)]
        setup.run(lambda: all(client.done(stream) for client, stream in zip(clients, streams)))
        for n, (client, stream) in enumerate(zip(clients, streams)):
            assert client.body(stream) == body_for(f"/size/{1000 + n}", 1000 + n)
        assert setup.server.requests == 200
        for client in clients:
            client.connection.close()
            setup.network.flush(client.endpoint, client.connection)
        setup.run(lambda: not setup.endpoint.connections)
        assert setup.endpoint._routes == {} and setup.endpoint._heap == []
        assert all(not endpoint.connections for endpoint in setup.client_endpoints)

    one_round()
    gc.collect()
    baseline = sys.getallocatedblocks()
    one_round()
    gc.collect()
    assert sys.getallocatedblocks() - baseline < 2_000


def test_resumed_connection_sends_its_request_in_0rtt_once(certificates):
    setup = Setup(certificates, session_tickets=True)
    endpoint = setup.client_endpoint(("198.51.100.1", 5000))
    first = setup.client(endpoint)
    setup.fetch(first, "/size/10")
    setup.run(lambda: endpoint.saved_session(first.connection) is not None)
    session = endpoint.saved_session(first.connection)
    round_trip = 2 * setup.network.delay

    def resumed_fetch():
        client = setup.client(endpoint, session=session)
        start = setup.network.now
        stream_id = client.get("/size/2000")  # before the handshake: 0-RTT if accepted
        setup.run(lambda: client.done(stream_id))
        assert client.body(stream_id) == body_for("/size/2000", 2000)
        return setup.network.now - start

    # Accepted: the request went with the first flight and the answer came
    # back with the server's (one round trip). The answer is one the server
    # may send before the client's address is validated: three times the
    # client's first flight, less the ServerHello's datagram, which is
    # padded to 1200 bytes (RFC 9000 §8.1, §14.1).
    assert resumed_fetch() <= round_trip * 1.5
    # The same ticket again: early data refused (a replay), the request is
    # sent again once the handshake completes (two round trips), and it is
    # answered once.
    served = setup.server.requests
    assert resumed_fetch() >= round_trip * 1.9
    assert setup.server.requests == served + 1


def test_a_client_made_late_on_the_clock_keeps_its_idle_timeout(certificates):
    """The first flight is built before the connection knows the time; its
    idle timer counts from the first reading, not from 0 (a clock such as
    the event loop's is far past any idle timeout)."""
    setup = Setup(certificates)
    setup.network.now = 50_000.0  # seconds on the caller's clock
    client = setup.client(setup.client_endpoint(("198.51.100.1", 5000)),
                          transport_params={"max_idle_timeout": 2_000})
    assert not client.connection.is_closed()
    assert client.connection.next_timeout() <= microseconds(setup.network.now + 2.0)
    assert setup.fetch(client, "/size/100")[0] == 200


TICKET_KEY = bytes(range(32))


def resumed_fetch(setup, session, address=("198.51.100.7", 5000)):
    """A new client on `setup`'s network that resumes `session` and asks at
    once: (whether the handshake resumed, whether the answer came in about
    one round trip, which only accepted 0-RTT allows)."""
    client = setup.client(setup.client_endpoint(address), session=session)
    start = setup.network.now
    # Small enough to fit what the server may send before the client's
    # address is validated, beside its padded ServerHello datagram.
    stream_id = client.get("/size/2000")  # before the handshake: 0-RTT if accepted
    setup.run(lambda: client.done(stream_id))
    assert client.body(stream_id) == body_for("/size/2000", 2000)
    return client.connection.session_resumed(), setup.network.now - start <= 3 * setup.network.delay


def ticket_from(setup, address=("198.51.100.1", 5000)):
    endpoint = setup.client_endpoint(address)
    client = setup.client(endpoint)
    setup.fetch(client, "/size/10")
    setup.run(lambda: endpoint.saved_session(client.connection) is not None)
    assert not client.connection.session_resumed()
    return endpoint.saved_session(client.connection)


def test_endpoints_sharing_a_ticket_key_resume_each_others_tickets(certificates):
    # Two server endpoints (worker processes behind one address, say), each
    # on a network of its own, with clocks that agree.
    first = Setup(certificates, session_tickets=True, ticket_key=TICKET_KEY)
    second = Setup(certificates, session_tickets=True, ticket_key=TICKET_KEY)
    stranger = Setup(certificates, session_tickets=True)  # a key of its own
    from_first = ticket_from(first)
    assert from_first.server_name == b"localhost" and len(from_first.server_leaf_hash) == 32
    for setup in (second, stranger):
        setup.network.now = first.network.now
    assert resumed_fetch(second, from_first) == (True, True), "the other endpoint takes the ticket and its 0-RTT"
    assert resumed_fetch(first, from_first) == (True, False), "a replay at the issuer: the early data went once"
    assert resumed_fetch(stranger, from_first) == (False, False), "another key: a full handshake"

    from_second = ticket_from(second, ("198.51.100.2", 5000))
    first.network.now = second.network.now
    assert resumed_fetch(first, from_second) == (True, True)


def test_rotated_ticket_key_keeps_the_previous_one(certificates):
    setup = Setup(certificates, session_tickets=True, ticket_key=TICKET_KEY)
    before = ticket_from(setup)
    setup.endpoint.rotate_ticket_key(bytes(32))
    after = ticket_from(setup, ("198.51.100.2", 5000))
    assert resumed_fetch(setup, before, ("198.51.100.3", 5000)) == (True, True), "the previous key still opens"
    setup.endpoint.rotate_ticket_key()
    assert resumed_fetch(setup, after, ("198.51.100.4", 5000)) == (True, True)
    assert resumed_fetch(setup, before, ("198.51.100.5", 5000)) == (False, False), "two rotations ago"
    with pytest.raises(ValueError, match="ticket_key must be 32 bytes"):
        setup.endpoint.rotate_ticket_key(b"short")
    with pytest.raises(ValueError, match="ticket_key must be 32 bytes"):
        wirl.QuicEndpoint(ticket_key=bytes(31))


def test_saved_session_is_offered_only_to_its_server_name_and_pin(certificates):
    setup = Setup(certificates, session_tickets=True)
    session = ticket_from(setup)
    endpoint = setup.client_endpoint(("198.51.100.2", 5000))
    other_leaf = make_certificate_chain().leaf_der
    with pytest.raises(ValueError, match="issued under another server_name"):
        endpoint.connect(SERVER, microseconds(setup.network.now), session=session, server_name=b"other.test",
                         server_certificate=certificates.leaf_der)
    with pytest.raises(ValueError, match="authenticated with another certificate"):
        endpoint.connect(SERVER, microseconds(setup.network.now), session=session, server_name=b"localhost",
                         server_certificate=other_leaf)
    assert endpoint.connections == [], "a refused session left a connection behind"
