"""Building H3Connection objects: every keyword, the order of the checks and
their messages, the random values drawn, and reproducible first datagrams."""

import types

import pytest

import wirl

SEED = b"\x11" * 32
RANDOM = b"\x22" * 32


def resumption(identity=b"ticket", psk=b"\x33" * 32):
    return types.SimpleNamespace(identity=identity, psk=psk)


REFUSED = [
    # (role, keywords, exception, message)
    (wirl.SERVER, {"protocol": 2}, ValueError, "protocol does not match this Connection subclass"),
    (3, {}, ValueError, "role must be wirl.SERVER or wirl.CLIENT"),
    (wirl.CLIENT, {"transport_params": []}, TypeError, "transport_params must be a QuicTransportParameters dictionary"),
    (wirl.CLIENT, {"transport_params": {"ack_delay_exponent": True}}, ValueError,
     "transport parameter integer values must be non-negative integers"),
    (wirl.CLIENT, {"transport_params": {"ack_delay_exponent": -1}}, ValueError,
     "transport parameter integer values must fit in an unsigned 64-bit integer"),
    (wirl.CLIENT, {"transport_params": {"max_udp_payload_size": 1199}}, ValueError,
     "transport_params contains a value outside the QUIC range"),
    # RFC 9000 §18.2: a max_ack_delay of 2^14 ms or more is invalid, which a
    # server does not send any more than a client.
    (wirl.SERVER, {"transport_params": {"max_ack_delay": 2**14}}, ValueError,
     "transport_params contains a value outside the QUIC range"),
    (wirl.CLIENT, {"transport_params": {"max_ack_delay": 2**14}}, ValueError,
     "transport_params contains a value outside the QUIC range"),
    (wirl.CLIENT, {"transport_params": {"stateless_reset_token": b"\x00" * 16}}, ValueError,
     "stateless_reset_token is only valid for HTTP/3 servers"),
    (wirl.SERVER, {"transport_params": {"stateless_reset_token": b"\x00" * 15}}, ValueError,
     "stateless_reset_token must be exactly 16 bytes"),
    (wirl.SERVER, {"transport_params": {"disable_active_migration": 1}}, ValueError,
     "disable_active_migration must be a bool"),
    (wirl.SERVER, {"transport_params": {"max_idle_timeout": 10, "colour": 1}}, ValueError,
     "transport_params contains an unknown field"),
    # Credentials are checked for both roles, clients included.
    (wirl.CLIENT, {"credentials": {"certificate": b"x"}}, TypeError,
     "credentials must include private_key or private_key_scalar"),
    (wirl.SERVER, {"credentials": "pem"}, TypeError, "credentials must be a TlsCredentials dictionary"),
    (wirl.SERVER, {"credentials": {"certificate": b"x", "private_key_scalar": b"\x01" * 32}}, ValueError,
     "the leaf certificate must contain a P-256 public key"),
    (wirl.SERVER, {"server_certificate": b"x"}, ValueError, "server_certificate is only valid for HTTP/3 clients"),
    (wirl.SERVER, {"obfuscated_ticket_age": 1}, ValueError, "obfuscated_ticket_age is only valid for HTTP/3 clients"),
    (wirl.SERVER, {"early_data": True}, ValueError, "early_data is only valid for HTTP/3 clients"),
    (wirl.SERVER, {"remembered_transport_params": b""}, ValueError,
     "remembered_transport_params is only valid for HTTP/3 clients"),
    (wirl.SERVER, {"validation_token": b"t"}, ValueError, "validation_token is only valid for HTTP/3 clients"),
    (wirl.SERVER, {"random": b"short"}, ValueError, "random must be exactly 32 bytes"),
    (wirl.CLIENT, {"ephemeral_seed": b"\x00" * 33}, ValueError, "ephemeral_seed must be exactly 32 bytes"),
    (wirl.CLIENT, {"connection_id": b""}, ValueError, "connection_id must be 1..20 bytes"),
    (wirl.CLIENT, {"connection_id": b"\x00" * 21}, ValueError, "connection_id must be 1..20 bytes"),
    (wirl.CLIENT, {"server_certificate": b""}, ValueError, "server_certificate must not be empty"),
    (wirl.CLIENT, {"validation_token": b""}, ValueError, "validation_token must not be empty"),
    (wirl.CLIENT, {"resumption": resumption(psk=None)}, ValueError,
     "resumption_identity and resumption_psk must be provided together"),
    (wirl.CLIENT, {"resumption": resumption(identity=b"")}, ValueError, "resumption_identity must be 1..65535 bytes"),
    (wirl.CLIENT, {"resumption": resumption(psk=b"\x00" * 31)}, ValueError, "resumption_psk must be exactly 32 bytes"),
    (wirl.CLIENT, {"resumption": resumption(), "obfuscated_ticket_age": 2**32}, ValueError,
     "obfuscated_ticket_age must fit in uint32"),
    (wirl.CLIENT, {"obfuscated_ticket_age": 5}, ValueError,
     "obfuscated_ticket_age requires resumption_identity and resumption_psk"),
    (wirl.CLIENT, {"early_data": True}, ValueError, "early_data requires resumption_identity and resumption_psk"),
    (wirl.CLIENT, {"remembered_transport_params": b"\x01"}, wirl.RemoteProtocolError, "QUIC protocol violation"),
    (wirl.CLIENT, {"alpn": b"x" * 256}, wirl.RemoteProtocolError, "QUIC protocol violation"),
]


@pytest.mark.parametrize("role, keywords, exception, message", REFUSED)
def test_refused_arguments(role, keywords, exception, message):
    with pytest.raises(exception, match=message):
        wirl.H3Connection(role, **keywords)


def test_first_failure_in_order_wins():
    # The protocol is checked before the role, the transport parameters before
    # the credentials, and the client-only arguments before the random values.
    with pytest.raises(ValueError, match="protocol does not match"):
        wirl.H3Connection(7, protocol=1)
    with pytest.raises(TypeError, match="transport_params must be"):
        wirl.H3Connection(wirl.SERVER, transport_params=1, credentials=1)
    with pytest.raises(ValueError, match="server_certificate is only valid"):
        wirl.H3Connection(wirl.SERVER, server_certificate=b"x", random=b"bad")


def test_missing_resumption_attribute_propagates():
    with pytest.raises(AttributeError):
        wirl.H3Connection(wirl.CLIENT, resumption=object())


def test_accepted_arguments():
    # A server ignores client-side identifiers; early_data=False is allowed.
    server = wirl.H3Connection(wirl.SERVER, server_name=b"example", connection_id=b"\x01" * 4, early_data=False)
    assert server.data_to_send() == []
    assert server.next_timeout() is None
    assert server.is_closed() is False
    assert server.close_info() is None
    # A client is live at once: its first Initial is waiting.
    client = wirl.H3Connection(wirl.CLIENT, connection_id=b"\x01" * 20, transport_params={"initial_max_data": 10})
    datagrams = client.data_to_send()
    assert len(datagrams) == 1 and len(datagrams[0]) == 1200
    # Through the factory, with the same keywords.
    factory_built = wirl.Connection(wirl.SERVER, 3, transport_params={})
    assert type(factory_built) is wirl.H3Connection
    assert type(wirl.Connection(wirl.CLIENT, protocol=wirl.HTTP3, server_name=b"h")) is wirl.H3Connection


def test_identical_arguments_give_identical_first_datagrams():
    arguments = dict(random=RANDOM, ephemeral_seed=SEED, connection_id=b"\x44" * 8, server_name=b"example.com",
                     resumption=resumption(), obfuscated_ticket_age=77, early_data=True)
    first = wirl.H3Connection(wirl.CLIENT, **arguments).data_to_send()
    second = wirl.H3Connection(wirl.CLIENT, **arguments).data_to_send()
    assert first == second
    other = wirl.H3Connection(wirl.CLIENT, **dict(arguments, random=b"\x23" * 32)).data_to_send()
    assert other != first


def test_random_values_come_from_os_urandom(monkeypatch):
    import os

    draws = []

    def urandom(n):
        draws.append(n)
        return bytes(n)

    monkeypatch.setattr(os, "urandom", urandom)
    wirl.H3Connection(wirl.CLIENT, connection_id=b"\x05" * 8)
    # random, ephemeral seed, and the default connection ID even when one is given
    assert draws == [32, 32, 8]
    draws.clear()
    wirl.H3Connection(wirl.SERVER, random=RANDOM)
    assert draws[0] == 32 and all(n == 32 for n in draws)  # the seed, then key attempts

    monkeypatch.setattr(os, "urandom", lambda n: b"\x00" * (n - 1))
    with pytest.raises(RuntimeError, match="os.urandom returned an unexpected number of bytes"):
        wirl.H3Connection(wirl.CLIENT)

    def failing(n):
        raise OSError("no entropy")

    monkeypatch.setattr(os, "urandom", failing)
    with pytest.raises(OSError, match="no entropy"):
        wirl.H3Connection(wirl.SERVER, random=RANDOM, ephemeral_seed=SEED)


def test_methods_before_the_first_datagram():
    server = wirl.H3Connection(wirl.SERVER)
    with pytest.raises(wirl.LocalProtocolError, match="no datagram received yet"):
        server.close()
    with pytest.raises(wirl.LocalProtocolError, match="no datagram received yet"):
        server.consume_data(0, 1)
    assert server.handle_timeout(5) is None
    with pytest.raises(RuntimeError, match="receive_data is not valid for an HTTP/3 connection"):
        server.receive_data(b"x")
    for datagram, message in [(b"", "must be a long-header Initial"), (b"\x40" * 50, "must be a long-header Initial"),
                              (b"\xc0\x00\x00\x00\x02" + b"\x00" * 40, "malformed QUIC Initial packet")]:
        with pytest.raises(wirl.RemoteProtocolError, match=message):
            server.receive_datagram(datagram)


def test_close_arguments():
    client = wirl.H3Connection(wirl.CLIENT)
    with pytest.raises(ValueError, match="error_code must fit in QUIC's 62-bit integer range"):
        client.close(error_code=2**62)
    client.data_to_send()
    client.close(app=None, error_code=7, reason=b"why")  # None counts as an application close
    assert client.is_closed()
    assert len(client.data_to_send()) == 1
    client.close()
    assert client.data_to_send() == []
