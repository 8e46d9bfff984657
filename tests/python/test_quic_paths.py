"""Connection IDs, paths and tokens between two wirl connections in memory,
through the Python surface: a transfer that survives NAT rebinding and an
active migration, switching to fresh connection IDs in both directions,
Retire Prior To, stateless resets with issued tokens, explicit path
challenges, NEW_TOKEN, the endpoint methods, and the argument checks of
every method."""

import pytest

import wirl
from quic_paths_support import Network, WirlSide
from quic_support import RawStreamReader, make_certificate, make_wirl_pair


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


def connected(certificate, **arguments):
    """A client and a server with a confirmed handshake on a network."""
    client, server = make_wirl_pair(certificate, **arguments)
    network = Network(WirlSide(client), WirlSide(server))
    settle(network)
    assert client._endpoint_peer_address() == b"via-1"
    assert server._endpoint_peer_address() == b"10.0.0.1:5000"
    return client, server, network


def settle(network):
    """Delivers datagrams until neither side sends anything (no timers)."""
    for _ in range(1000):
        if not network.step():
            return
        network.now += 0.001
    raise AssertionError("the exchange did not settle")


def short_header_destination(datagram, length=8):
    assert datagram[0] & 0x80 == 0, "not a short-header packet"
    return datagram[1:1 + length]


# --- Migration


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_transfer_survives_nat_rebinding(certificate, direction):
    # The client's public address changes in the middle of a transfer; the
    # server answers the new address within the anti-amplification limit,
    # validates it, moves there, and the transfer completes intact. Packets
    # the server still sends to the old binding are lost and recovered.
    client, server, network = connected(certificate)
    payload = bytes(range(256)) * 2048  # 512 KiB
    if direction == "download":
        stream_id = client._open_stream()
        client._send_stream_data(stream_id, b"get", end_stream=True)
        network.run(until=lambda: RawStreamReader(server, stream_id)())
        server._send_stream_data(stream_id, payload, end_stream=True)
        reader = RawStreamReader(client, stream_id)
    else:
        stream_id = client._open_stream()
        client._send_stream_data(stream_id, payload, end_stream=True)
        reader = RawStreamReader(server, stream_id)
    network.run(until=lambda: reader() or len(reader.data) > len(payload) // 4)
    assert not reader.ended
    assert server._endpoint_peer_address() == b"10.0.0.1:5000"

    network.rebind(1, b"10.9.9.9:6000")
    network.run(until=reader)
    assert bytes(reader.data) == payload
    assert server._endpoint_peer_address() == b"10.9.9.9:6000"
    assert network.lost_to_old_bindings > 0
    assert not client.is_closed() and not server.is_closed()


def test_active_migration_after_challenge_path(certificate):
    # The client opens a second socket, probes the path through it with
    # challenge_path and, once the server's PATH_RESPONSE proves it, sends
    # everything there; the server validates the client's new address in
    # turn. The first socket then closes and the transfer goes on.
    client, server, network = connected(certificate)
    stream_id = client._open_stream()
    payload = b"migrating " * 50000
    client._send_stream_data(stream_id, payload[:100000])
    reader = RawStreamReader(server, stream_id)
    network.run(until=lambda: reader() or len(reader.data) == 100000)

    network.open_socket(2, b"10.0.0.2:7000")
    client.challenge_path(b"via-2", b"probe-01")
    sent = client.data_to_send_with_addresses()
    assert [d.peer_address for d in sent] == [b"via-2"]
    assert client._endpoint_peer_address() == b"via-1"  # not moved before the answer
    for datagram in sent:
        network.deliver_to_server(datagram.data, datagram.peer_address)
    network.run(until=lambda: client._endpoint_peer_address() == b"via-2"
                and server._endpoint_peer_address() == b"10.0.0.2:7000")

    network.close_socket(1)
    client._send_stream_data(stream_id, payload[100000:], end_stream=True)
    network.run(until=reader)
    assert bytes(reader.data) == payload
    assert server._endpoint_peer_address() == b"10.0.0.2:7000"


@pytest.mark.parametrize("answer_from", [b"a", b"b", b"via-1"])
def test_challenge_path_validates_and_moves_the_default(certificate, answer_from):
    # challenge_path to the one-byte address a: the datagram carries that
    # address; the answer moves the default to a when it comes back on a.
    # Arriving on another path it proves nothing about a: from b, an
    # address the client never chose, it is not even read (servers do not
    # move, RFC 9000 §9); on the current path it is read and validates
    # nothing.
    client, server, network = connected(certificate)
    client.challenge_path(b"a", b"12345678")
    [probe] = client.data_to_send_with_addresses()
    assert probe.peer_address == b"a" and len(probe.data) == 1200
    server.receive_datagram(probe.data, 5_000_000, b"10.0.0.1:5000")
    answers = server.data_to_send_with_addresses()
    assert answers and all(d.peer_address == b"10.0.0.1:5000" for d in answers)
    assert client._endpoint_peer_address() == b"via-1"
    for answer in answers:
        client.receive_datagram(answer.data, 5_000_000, answer_from)
    assert client._endpoint_peer_address() == (b"a" if answer_from == b"a" else b"via-1")
    after = client.data_to_send_with_addresses()
    assert b"b" not in {d.peer_address for d in after}
    assert not client.is_closed()


def test_server_datagram_replayed_from_elsewhere_cannot_redirect_the_client(certificate):
    # An attacker copies a server datagram and replays it from its own
    # address ahead of the original, then relays both ways whatever either
    # side sends to it. A client that read the copy would challenge the
    # attacker's address, take the relayed answer as proof and send its
    # request body there. It reads only the server's address instead.
    client, server, network = connected(certificate)
    stream_id = client._open_stream()
    client._send_stream_data(stream_id, b"get")
    settle(network)
    now = int(network.now * 1e6)
    server._send_stream_data(stream_id, b"response")
    copies = server.data_to_send_with_addresses()
    for datagram in copies:
        client.receive_datagram(datagram.data, now, b"attacker")
    for datagram in copies:
        client.receive_datagram(datagram.data, now, b"via-1")
    relayed = 0
    for _ in range(20):
        now += 1000
        for datagram in client.data_to_send_with_addresses():
            relayed += datagram.peer_address == b"attacker"
            source = b"6.6.6.6:666" if datagram.peer_address == b"attacker" else b"10.0.0.1:5000"
            server.receive_datagram(datagram.data, now, source)
        for datagram in server.data_to_send_with_addresses():
            client.receive_datagram(datagram.data, now,
                                    b"attacker" if datagram.peer_address == b"6.6.6.6:666" else b"via-1")
    assert relayed == 0
    reader = RawStreamReader(client, stream_id)
    reader()
    assert bytes(reader.data) == b"response"
    client._send_stream_data(stream_id, b"request body", end_stream=True)
    sent = client.data_to_send_with_addresses()
    assert sent and {d.peer_address for d in sent} == {b"via-1"}
    assert client._endpoint_peer_address() == b"via-1"
    assert server._endpoint_peer_address() == b"10.0.0.1:5000"


def test_unvalidated_address_gets_at_most_three_times_what_it_sent(certificate):
    # During a download every client datagram (small acknowledgements) is
    # first replayed from a spoofed address, which receives nothing. The
    # server challenges that address within three times the bytes it saw
    # from it, never validates it, and keeps its data on the validated
    # default; the download completes.
    client, server, network = connected(certificate)
    stream_id = client._open_stream()
    client._send_stream_data(stream_id, b"x", end_stream=True)
    settle(network)
    server._send_stream_data(stream_id, b"y" * 200000, end_stream=True)
    spoofed = b"203.0.113.7:9999"

    def replay_first(direction, data, address):
        if direction == "client":
            network.deliver_from_address(data, spoofed)
        return True

    network.keep = replay_first
    reader = RawStreamReader(client, stream_id)
    network.run(until=reader)
    assert bytes(reader.data) == b"y" * 200000
    assert network.sent_to.get(spoofed, 0) > 0  # it was challenged
    assert server._endpoint_peer_address() == b"10.0.0.1:5000"


# --- Connection IDs


def test_switching_to_fresh_connection_ids_both_ways(certificate):
    client, server, network = connected(certificate)
    assert [(i.sequence_number, i.connection_id) for i in client.local_connection_ids()] == [(0, b"\x05" * 8)]
    generation = server._endpoint_connection_id_generation()

    server.issue_connection_id(1, b"S" * 8, b"s" * 16)
    client.issue_connection_id(1, b"C" * 8, b"c" * 16)
    assert server._endpoint_connection_id_generation() == generation + 1
    assert sorted(i.sequence_number for i in server.local_connection_ids()) == [0, 1]
    settle(network)

    client.use_peer_connection_id(1)
    server.use_peer_connection_id(1)
    stream_id = client._open_stream()
    client._send_stream_data(stream_id, b"to the new id", end_stream=True)
    [datagram] = client.data_to_send_with_addresses()
    assert short_header_destination(datagram.data) == b"S" * 8
    network.deliver_to_server(datagram.data, datagram.peer_address)
    reader = RawStreamReader(server, stream_id)
    assert reader() and bytes(reader.data) == b"to the new id"
    server._send_stream_data(stream_id, b"answer", end_stream=True)
    out = server.data_to_send_with_addresses()
    assert out and all(short_header_destination(d.data) == b"C" * 8 for d in out)

    # Back to the handshake ID: still allowed, nothing was retired.
    client.use_peer_connection_id(0)
    client._send_stream_data(client._open_stream(), b"again", end_stream=True)
    handshake_id = server.local_connection_ids()[0]
    assert handshake_id.sequence_number == 0
    assert short_header_destination(client.data_to_send_with_addresses()[-1].data) == handshake_id.connection_id


def test_retire_prior_to_moves_the_peer_and_retires_old_ids(certificate):
    # The server asks the client to retire everything below 2: the client
    # switches to ID 2 at once and retires 0 and 1, which the server sees as
    # two more generations and drops from its list.
    client, server, network = connected(certificate, client_params={"active_connection_id_limit": 4})
    server.issue_connection_id(1, b"\x11" * 8, b"\x01" * 16)
    settle(network)
    generation = server._endpoint_connection_id_generation()
    server.issue_connection_id(2, b"\x22" * 8, b"\x02" * 16, 2)
    network.run(until=lambda: server._endpoint_connection_id_generation() == generation + 3)
    assert [(i.sequence_number, i.connection_id) for i in server.local_connection_ids()] == [(2, b"\x22" * 8)]
    client._send_stream_data(client._open_stream(), b"hello", end_stream=True)
    [datagram] = client.data_to_send_with_addresses()
    assert short_header_destination(datagram.data) == b"\x22" * 8
    with pytest.raises(ValueError, match="unknown or retired peer connection id sequence"):
        client.use_peer_connection_id(1)
    with pytest.raises(ValueError, match="unknown or retired peer connection id sequence"):
        client.use_peer_connection_id(0)


@pytest.mark.parametrize("sequence_number", [0, 1])
def test_stateless_reset_with_an_issued_token(certificate, sequence_number):
    # RFC 9000 §10.3: the token of any connection ID the peer issued ends
    # the connection, from 21 bytes on; the transport-parameter token too.
    server_token = b"T" * 16
    issued_token = b"I" * 16
    token = server_token if sequence_number == 0 else issued_token
    for size, resets in ((20, False), (21, True)):
        client, server, network = connected(certificate, server_params={"stateless_reset_token": server_token})
        server.issue_connection_id(1, b"\x77" * 8, issued_token)
        settle(network)
        reset = bytes([0x40]) + b"\x5a" * (size - 17) + token
        client.receive_datagram(reset, int(network.now * 1e6), b"via-1")
        assert client.is_closed() == resets
        assert client.data_to_send() == []


# --- Tokens


def test_new_token_reaches_the_client_which_keeps_the_last_eight(certificate):
    client, server, network = connected(certificate)
    assert client.validation_tokens() == []
    tokens = [b"token-%d" % i for i in range(9)]
    for token in tokens:
        server.send_new_token(token)
    settle(network)
    assert client.validation_tokens() == tokens[1:]
    assert server.validation_tokens() == []


def test_new_token_refusals(certificate):
    client, server = make_wirl_pair(certificate)
    message = "cannot send a NEW_TOKEN before the HTTP/3 server handshake is confirmed, or the token is empty"
    with pytest.raises(wirl.LocalProtocolError, match="no datagram received yet"):
        server.send_new_token(b"t")
    server.receive_datagram(client.data_to_send()[0], 1_000_000, b"c")
    with pytest.raises(wirl.LocalProtocolError, match=message):
        server.send_new_token(b"t")  # the handshake is not confirmed
    client, server, network = connected(certificate)
    for connection, token in ((client, b"t"), (server, b"")):
        with pytest.raises(wirl.LocalProtocolError, match=message):
            connection.send_new_token(token)


# --- Surface


def test_endpoint_context_and_readiness(certificate):
    der, _, _, scalar = certificate
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar})
    assert not server._endpoint_ready()
    assert server._endpoint_connection_id_generation() == 0
    assert server._endpoint_peer_address() is None
    assert server.validation_tokens() == [] and server.data_to_send_with_addresses() == []
    server._set_endpoint_context(b"E" * 8, None, True)
    with pytest.raises(wirl.LocalProtocolError, match="endpoint context requires a fresh HTTP/3 server connection"):
        server._set_endpoint_context(b"E" * 8)
    with pytest.raises(wirl.LocalProtocolError, match="use QuicEndpoint.issue_connection_id"):
        server.issue_connection_id(1, b"x" * 8, b"t" * 16)

    client = wirl.H3Connection(wirl.CLIENT, server_certificate=der, connection_id=b"\x09" * 8)
    with pytest.raises(wirl.LocalProtocolError, match="endpoint context requires a fresh HTTP/3 server connection"):
        client._set_endpoint_context(b"E" * 8)
    # The client's first Initial goes out before it knows any address.
    [first] = client.data_to_send_with_addresses()
    assert first.peer_address is None
    initial = first.data
    server.receive_datagram(initial, 1_000_000, b"client")
    assert server._endpoint_ready()
    assert server._endpoint_peer_address() == b"client"
    # The server's Source Connection ID is the endpoint's choice.
    assert [i.connection_id for i in server.local_connection_ids()] == [b"E" * 8]
    flight = server.data_to_send_with_addresses()
    assert flight and {d.peer_address for d in flight} == {b"client"}
    server._endpoint_issue_connection_id(1, b"x" * 8, b"t" * 16)
    assert server._endpoint_connection_id_generation() == 1
    with pytest.raises(wirl.LocalProtocolError, match="endpoint context requires a fresh HTTP/3 server connection"):
        server._set_endpoint_context(b"F" * 8)


@pytest.mark.parametrize("tell_original", [True, False])
def test_endpoint_context_after_a_retry(certificate, tell_original):
    # An endpoint answers the client's first Initial with a Retry, then
    # creates the server for the client's second Initial with the Retry's
    # connection ID and the client's original one. Both must reach the
    # server's transport parameters (RFC 9000 §7.3), or the client refuses
    # the handshake.
    client, server = make_wirl_pair(certificate)
    first = wirl.parse_datagram_header(client.data_to_send()[0])
    retry = wirl._build_retry(first.destination_connection_id, first.source_connection_id, b"R" * 8, b"token")
    client.receive_datagram(retry, 1_000_000, b"via-1")
    [second] = client.data_to_send()
    header = wirl.parse_datagram_header(second)
    assert (header.destination_connection_id, header.token) == (b"R" * 8, b"token")
    original = first.destination_connection_id if tell_original else None
    server._set_endpoint_context(b"R" * 8, original, True)
    network = Network(WirlSide(client), WirlSide(server))
    network.deliver_from_address(second, b"10.0.0.1:5000")
    if tell_original:
        settle(network)
        assert [i.connection_id for i in server.local_connection_ids()] == [b"R" * 8]
        assert client._endpoint_peer_address() == b"via-1"
    else:
        # RFC 9000 §7.3: the parameters do not authenticate the Retry.
        with pytest.raises(wirl.RemoteProtocolError, match="QUIC transport parameter error"):
            settle(network)
        assert client.is_closed()


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.issue_connection_id(1, b"", b"t" * 16), ValueError, "connection_id must be 1..20 bytes"),
    (lambda c: c.issue_connection_id(1, b"x" * 21, b"t" * 16), ValueError, "connection_id must be 1..20 bytes"),
    (lambda c: c.issue_connection_id(1, b"x" * 8, b"t" * 15), ValueError,
     "stateless_reset_token must be exactly 16 bytes"),
    (lambda c: c.issue_connection_id(1, "x" * 8, b"t" * 16), TypeError, "connection_id must be bytes"),
    (lambda c: c.issue_connection_id(-1, b"x" * 8, b"t" * 16), OverflowError, None),
    (lambda c: c.use_peer_connection_id(5), ValueError, "unknown or retired peer connection id sequence"),
    (lambda c: c.challenge_path(b"", b"12345678"), ValueError, "peer_address must not be empty"),
    (lambda c: c.challenge_path(b"a", b"1234567"), ValueError, "path challenge data must be exactly 8 bytes"),
    (lambda c: c._set_endpoint_context(b"x"), wirl.LocalProtocolError,
     "endpoint context requires a fresh HTTP/3 server connection"),
])
def test_argument_errors(certificate, call, error, message):
    client, server, network = connected(certificate)
    with pytest.raises(error, match=message):
        call(client)


@pytest.mark.parametrize("arguments, message", [
    ((b"",), "server_connection_id must be 1..20 bytes"),
    ((b"x" * 21,), "server_connection_id must be 1..20 bytes"),
    ((b"x" * 8, b"o" * 7), "original_destination_connection_id must be 8..20 bytes"),
    ((b"x" * 8, b"o" * 21), "original_destination_connection_id must be 8..20 bytes"),
])
def test_endpoint_context_argument_errors(certificate, arguments, message):
    der, _, _, scalar = certificate
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar})
    with pytest.raises(ValueError, match=message):
        server._set_endpoint_context(*arguments)
    server._set_endpoint_context(b"x" * 8, b"o" * 8, False)  # nothing was stored by the refusals


def test_methods_without_a_quic_connection(certificate):
    der, _, _, scalar = certificate
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar})
    for call in (lambda: server.issue_connection_id(1, b"x" * 8, b"t" * 16),
                 lambda: server._endpoint_issue_connection_id(1, b"x" * 8, b"t" * 16),
                 lambda: server.local_connection_ids(),
                 lambda: server.use_peer_connection_id(0),
                 lambda: server.challenge_path(b"a", b"12345678")):
        with pytest.raises(wirl.LocalProtocolError, match="no datagram received yet"):
            call()


def test_issue_rules_against_the_peer_limit(certificate):
    # The peer keeps 2 IDs (the default): sequence 1 fits beside 0; 2 fits
    # only when it asks the peer to retire 0; numbers never go back.
    client, server, network = connected(certificate)
    client.issue_connection_id(1, b"\x01" * 8, b"\x01" * 16)
    rule = "invalid local connection id sequence, retire_prior_to, value, or active connection id limit"
    with pytest.raises(ValueError, match=rule):
        client.issue_connection_id(2, b"\x02" * 8, b"\x02" * 16)
    client.issue_connection_id(2, b"\x02" * 8, b"\x02" * 16, 1)
    for arguments in ((2, b"\x03" * 8, b"\x03" * 16, 2),  # not above the highest
                      (3, b"\x05" * 8, b"\x03" * 16, 4),  # retire_prior_to above the sequence
                      (3, b"\x02" * 8, b"\x03" * 16, 2),  # an ID issued before
                      (3, b"\x05" * 8, b"\x03" * 16)):    # over the limit
        with pytest.raises(ValueError, match=rule):
            client.issue_connection_id(*arguments)
