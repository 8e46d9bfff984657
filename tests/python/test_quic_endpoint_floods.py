"""Floods at the QuicEndpoint: cheap traffic from many addresses must stay
cheap for the server.

- Initials from many addresses that never finish their handshake: each
  half-open connection costs a bounded amount, `max_connections` caps how
  many there are, and they go at the idle timeout; with `retry=True` nothing
  at all is kept until a client proves its address.
- Garbage and stale short headers: no state, and answers only within the
  stateless-reset rate.
- Two endpoints that both lost their state cannot keep answering each
  other's resets.
"""

from __future__ import annotations

import gc
import os
import sys

import pytest

import wirl
from endpoint_support import SERVER, Network, credentials
from quic_support import make_certificate_chain


@pytest.fixture(scope="module")
def certificates():
    return make_certificate_chain()


def first_flights(certificates, count):
    """The first datagram of `count` distinct clients (real ClientHellos)."""
    flights = []
    for _ in range(count):
        client = wirl.H3Connection(wirl.CLIENT, server_name=b"localhost", server_certificate=certificates.leaf_der)
        flights.append(client.data_to_send()[0])
    return flights


def blocks():
    gc.collect()
    return sys.getallocatedblocks()


def test_half_open_connections_are_bounded_and_expire(certificates):
    limit = 300
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), max_connections=limit,
                                 transport_params={"max_idle_timeout": 5_000})
    flights = first_flights(certificates, limit + 200)
    before = blocks()
    for n, flight in enumerate(flights):
        endpoint.receive_datagram(flight, (f"10.1.{n // 250}.{n % 250}", 40000), 1_000_000)
        endpoint.datagrams_to_send()
    assert len(endpoint.connections) == limit  # the rest were dropped at the door
    per_connection = (blocks() - before) / limit
    # Python-side bookkeeping per half-open connection: the route, its
    # connection ID entries, its heap entry.
    assert per_connection < 40, per_connection
    # Nobody answers: every half-open connection ends at its idle timeout
    # (5 s, or three probe timeouts once the unanswered probes have backed
    # off past that, RFC 9000 §10.1).
    now = 1_000_000
    while endpoint.connections:
        deadline = endpoint.next_timeout()
        assert deadline is not None and deadline <= 1_000_000 + 20_000_000
        now = max(now, deadline)
        endpoint.handle_timeout(now)
        endpoint.datagrams_to_send()
    assert endpoint._routes == {} and endpoint._by_address == {} and endpoint.next_timeout() is None
    assert endpoint._half_open == 0
    # What is left is the endpoint's emptied tables and warmed caches, not
    # something per connection (a leak of three blocks each would show).
    assert blocks() - before < 1000


def test_past_the_half_open_limit_new_clients_go_through_retry(certificates):
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), max_half_open=50)
    flights = first_flights(certificates, 80)
    kinds = []
    for n, flight in enumerate(flights):
        endpoint.receive_datagram(flight, (f"10.5.0.{n}", 40000), 1_000_000)
        kinds.append({data[0] & 0xF0 for data, _ in endpoint.datagrams_to_send()})
    assert len(endpoint.connections) == 50
    assert all(0xF0 not in kind for kind in kinds[:50])  # answered with a handshake
    assert all(kind == {0xF0} for kind in kinds[50:])  # answered with a Retry alone
    assert endpoint._half_open == 50


def test_retry_keeps_nothing_for_initials_that_never_come_back(certificates):
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), retry=True)
    flights = first_flights(certificates, 300)
    endpoint.receive_datagram(flights[0], ("10.0.0.1", 1), 1_000_000)
    endpoint.datagrams_to_send()
    before = blocks()
    retries = 0
    for n, flight in enumerate(flights):
        endpoint.receive_datagram(flight, (f"10.2.{n // 250}.{n % 250}", 40000), 1_000_000)
        retries += len(endpoint.datagrams_to_send())
    assert retries == len(flights)
    assert endpoint.connections == [] and endpoint._routes == {} and endpoint.next_timeout() is None
    assert blocks() - before < 50


def test_garbage_and_stale_short_headers_leave_no_state(certificates):
    endpoint = wirl.QuicEndpoint(credentials=credentials(certificates), stateless_resets_per_second=100)
    before = blocks()
    resets = negotiations = large = 0
    for n in range(5000):
        address = (f"10.3.{n // 250 % 250}.{n % 250}", 1000 + n)
        garbage = os.urandom(1 + n % 1300)
        large += garbage[0] >= 0x80 and len(garbage) >= 1200
        endpoint.receive_datagram(garbage, address, 1_000_000 + n)
        endpoint.receive_datagram(bytes([0x40 | n % 64]) + os.urandom(8 + n % 100), address, 1_000_000 + n)
        for reply, _ in endpoint.datagrams_to_send():
            if reply[0] & 0x80:
                negotiations += 1
            else:
                resets += 1
    # 5 ms of traffic: the reset budget (100 a second, starting full) bounds
    # the resets; Version Negotiation answers only full-size datagrams that
    # look like long headers, never with more bytes than they carried.
    assert resets <= 101
    assert negotiations <= large
    assert endpoint.connections == [] and endpoint._routes == {}
    assert blocks() - before < 100


def test_two_endpoints_without_state_do_not_reset_each_other_for_ever():
    network = Network()
    a, b = wirl.QuicEndpoint(), wirl.QuicEndpoint()
    network.attach(a, ("10.4.0.1", 1))
    network.attach(b, ("10.4.0.2", 1))
    # A packet for a connection neither knows, as after both restarted.
    network.inject(bytes([0x41]) + os.urandom(1199), ("10.4.0.1", 1), ("10.4.0.2", 1))
    for _ in range(200):
        if not network.step():
            break
    else:
        raise AssertionError("the endpoints kept answering each other")
    # Each reset is shorter than what caused it, down to the 21-byte floor.
    assert network.delivered <= 1 + (43 - 21) + 1
    assert network.delivered >= 2  # the first answer was sent
