"""Soak and floods at the QuicEndpoint: many HTTP/3 connections opening,
moving and closing behind one server socket must leave memory flat, and
traffic that costs the attacker little must cost the server little too.

The soak's size is set by WIRL_SOAK_H3_REQUESTS (default 100,000 requests
over 1,000 connections, as a server's hour might look); the suite runs it
at that size, in waves of 50 connections at a time.
"""

from __future__ import annotations

import gc
import os
import sys

import pytest

import wirl
from endpoint_support import SERVER, Network, Server, Setup, body_for, credentials
from quic_support import make_certificate_chain

REQUESTS = int(os.environ.get("WIRL_SOAK_H3_REQUESTS", "100000"))
CONNECTIONS = max(50, REQUESTS // 100)
WAVE = 50


@pytest.fixture(scope="module")
def certificates():
    return make_certificate_chain()


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settle():
    gc.collect()
    return sys.getallocatedblocks(), rss()


def open_request(setup, client, path):
    """A request, once the server's MAX_STREAMS allows it (credit for
    finished streams returns a round trip after they end)."""
    for _ in range(1000):
        try:
            return client.get(path)
        except wirl.LocalProtocolError:
            setup.network.step()
            setup.server.pump()
            for other in setup.clients:
                other.pump()
    raise AssertionError("the server never raised its stream limit")


def wave(setup, first, count, requests_each, wave_number):
    """`count` clients connect, fetch `requests_each` responses in batches,
    a third of them change address halfway, and all close."""
    clients = []
    for n in range(first, first + count):
        endpoint = setup.client_endpoint((f"10.{n // 250 % 250}.{n % 250}.1", 4000 + wave_number))
        clients.append(setup.client(endpoint))
    setup.run(lambda: all(client.ready() for client in clients))
    for batch in range(requests_each // 10):
        if batch == requests_each // 20:
            for index, client in enumerate(clients):
                if index % 3 == 0:
                    host, port = setup.network.owner[id(client.endpoint)]
                    setup.network.rebind(client.endpoint, (host, port + 1000))
        streams = [[open_request(setup, client, f"/size/{100 + (batch + i) % 7}") for i in range(10)]
                   for client in clients]
        setup.run(lambda: all(client.done(s) for client, ids in zip(clients, streams) for s in ids))
        for client, ids in zip(clients, streams):
            for i, stream_id in enumerate(ids):
                assert client.body(stream_id) == body_for(f"/size/{100 + (batch + i) % 7}", 100 + (batch + i) % 7)
                del client.responses[stream_id]
    for client in clients:
        client.connection.close()
        setup.network.flush(client.endpoint, client.connection)
    setup.run(lambda: not setup.endpoint.connections)
    for client in clients:
        setup.network.rebinding.pop(id(client.endpoint), None)
        setup.network.endpoints.pop(setup.network.owner.pop(id(client.endpoint)))
    setup.clients.clear()
    setup.client_endpoints.clear()
    setup.server.connections.clear()


def test_soak_requests_over_connections_that_open_move_and_close(certificates):
    setup = Setup(certificates)
    requests_each = max(10, REQUESTS // CONNECTIONS)
    wave(setup, 0, WAVE, requests_each, 0)  # warm-up: caches, allocator pools, the early-data record
    before = settle()
    served_before = setup.server.requests
    waves = max(1, CONNECTIONS // WAVE - 1)
    for number in range(1, waves + 1):
        wave(setup, number * WAVE, WAVE, requests_each, number)
    after = settle()
    assert setup.server.requests - served_before == waves * WAVE * requests_each
    assert setup.endpoint._routes == {} and setup.endpoint._all == {} and setup.endpoint._by_address == {}
    assert setup.endpoint.next_timeout() is None
    assert after[0] - before[0] < 2_000, (before, after)
    assert after[1] - before[1] < 32 * 1024 * 1024, (before, after)
