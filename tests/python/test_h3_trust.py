"""How an HTTP/3 client decides to trust a server: chains verified against
the authorities it is given (host name, IP address, dates, serverAuth), pins
of a leaf or a public key, the explicit opt-out, and the alert that tells
the server why it was refused (CRYPTO_ERROR 0x100 + the TLS alert).

Servers are wirl (P-256 leaves, in memory) and aioquic (every key type, as a
black box in the same in-memory loop)."""

import datetime

import pytest

pytest.importorskip("cryptography")

import wirl  # noqa: E402
from pki_support import KEY_TYPES, NOW, Authority  # noqa: E402
from quic_support import WirlEndpoint, run, settle  # noqa: E402

BAD_CERTIFICATE, UNSUPPORTED_CERTIFICATE, CERTIFICATE_EXPIRED, UNKNOWN_CA = 42, 43, 45, 48
DECRYPT_ERROR = 51


@pytest.fixture(scope="module")
def authority():
    return Authority()


@pytest.fixture(scope="module")
def other_authority():
    return Authority("another")


@pytest.fixture(scope="module")
def trust(authority):
    return wirl.TrustStore(authority.root_pem)


class Endpoint(WirlEndpoint):
    """A wirl connection in the loop that keeps the error its handshake
    raised instead of ending the run."""

    failure = None

    def receive(self, datagram, ecn=0):
        try:
            super().receive(datagram, ecn)
        except wirl.RemoteProtocolError as error:
            self.failure = error


def wirl_server_for(leaf):
    return wirl.H3Connection(wirl.SERVER, credentials={"certificates": leaf.chain_der,
                                                       "private_key_scalar": leaf.scalar})


def handshake(client, server):
    """Runs until the client verified the server or one side failed, then
    lets whatever is in flight (a CONNECTION_CLOSE) arrive."""
    a, b = Endpoint(client), Endpoint(server)
    run(a, b, until=lambda: a.failure is not None or b.failure is not None
        or client.peer_transport_params() is not None)
    settle(a, b, now=a.now)
    return a, b


def test_trust_store_parses_once_and_refuses_what_is_not_a_certificate(authority, tmp_path):
    from cryptography.hazmat.primitives import serialization

    der = authority.root.public_bytes(serialization.Encoding.DER)
    path = tmp_path / "ca.pem"
    path.write_bytes(authority.root_pem + authority.intermediate.public_bytes(serialization.Encoding.PEM))
    cases = [
        (wirl.TrustStore(authority.root_pem), 1),
        (wirl.TrustStore(der), 1),
        (wirl.TrustStore([der, authority.root_pem]), 2),
        (wirl.TrustStore(cafile=path), 2),
        (wirl.TrustStore(cafile=str(path)), 2),
    ]
    for store, count in cases:
        assert store.certificate_count == count
        assert not store.includes_system
    assert wirl.TrustStore.default() is wirl.TrustStore.default()
    assert wirl.TrustStore.default().includes_system
    for arguments, error in [
        ({}, ValueError),
        ({"cadata": b"not a certificate"}, ValueError),
        ({"cadata": b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}, ValueError),
        ({"cadata": "a str"}, TypeError),
        ({"cadata": []}, ValueError),
        ({"cafile": tmp_path / "missing.pem"}, ValueError),
    ]:
        with pytest.raises(error):
            wirl.TrustStore(**arguments)


def test_client_trust_keywords_are_checked():
    with pytest.raises(TypeError, match="trust must be a wirl.TrustStore"):
        wirl.H3Connection(wirl.CLIENT, trust=b"ca.pem")
    with pytest.raises(ValueError, match="pinned_public_key must be the 32-byte"):
        wirl.H3Connection(wirl.CLIENT, pinned_public_key=b"x" * 31)
    with pytest.raises(ValueError, match="cannot be combined"):
        wirl.H3Connection(wirl.CLIENT, insecure_skip_verification=True, pinned_public_key=b"x" * 32)
    for keyword, value in [("trust", wirl.TrustStore.default()), ("pinned_public_key", b"x" * 32),
                           ("verify_time", 0), ("insecure_skip_verification", True)]:
        with pytest.raises(ValueError, match=f"{keyword} is only valid for HTTP/3 clients"):
            wirl.H3Connection(wirl.SERVER, **{keyword: value})


def test_chains_are_verified_for_the_name_dates_and_purpose(authority, other_authority, trust):
    """Each row: the leaf the server presents, what the client asks for, and
    the refusal expected (None: the handshake completes)."""
    later = NOW + datetime.timedelta(days=60)
    cases = [
        ("valid for the host name", authority.leaf(), {"server_name": b"localhost"}, None),
        ("valid for the address", authority.leaf(), {"server_name": b"127.0.0.1"}, None),
        ("wildcard", authority.leaf(names=("*.example.test",)), {"server_name": b"www.example.test"}, None),
        ("wildcard covers one label only", authority.leaf(names=("*.example.test",)),
         {"server_name": b"a.b.example.test"}, ("not valid for the host name", BAD_CERTIFICATE)),
        ("another host", authority.leaf(names=("evil.example",)), {"server_name": b"localhost"},
         ("not valid for the host name", BAD_CERTIFICATE)),
        ("another address", authority.leaf(addresses=("192.0.2.7",)), {"server_name": b"127.0.0.1"},
         ("not valid for the IP address", BAD_CERTIFICATE)),
        ("no name to check", authority.leaf(), {}, ("no server name", BAD_CERTIFICATE)),
        ("expired", authority.leaf(not_before=NOW - datetime.timedelta(days=20),
                                   not_after=NOW - datetime.timedelta(days=1)),
         {"server_name": b"localhost"}, ("has expired", CERTIFICATE_EXPIRED)),
        ("not yet valid", authority.leaf(not_before=NOW + datetime.timedelta(days=1)),
         {"server_name": b"localhost"}, ("not yet valid", CERTIFICATE_EXPIRED)),
        ("expired at the caller's time", authority.leaf(), {"server_name": b"localhost", "verify_time": later.timestamp()},
         ("has expired", CERTIFICATE_EXPIRED)),
        ("for clients only", authority.leaf(usage="client"), {"server_name": b"localhost"},
         ("not for server authentication", UNSUPPORTED_CERTIFICATE)),
        ("another authority", other_authority.leaf(), {"server_name": b"localhost"},
         ("not issued by a trusted authority", UNKNOWN_CA)),
    ]
    for label, leaf, arguments, refusal in cases:
        client = wirl.H3Connection(wirl.CLIENT, trust=trust, **arguments)
        server = wirl_server_for(leaf)
        a, b = handshake(client, server)
        if refusal is None:
            assert a.failure is None and b.failure is None, label
            assert client.peer_transport_params() is not None, label
            continue
        reason, alert = refusal
        assert a.failure is not None, label
        assert reason in str(a.failure) and f"alert {alert}" in str(a.failure), (label, str(a.failure))
        # The server learns the alert as CRYPTO_ERROR (RFC 9001 §4.8).
        assert server.close_info() is not None, label
        assert server.close_info().error_code == 0x100 + alert, label
        assert reason.split()[0] in server.close_info().reason.decode(), label


def test_a_store_that_accepted_a_chain_refuses_it_where_a_fresh_store_would(authority, other_authority):
    """A store remembers the chains it accepted; the same chain presented
    again for another name, after it expired or beside another intermediate
    gets the refusal a store that never saw it gives."""
    leaf = authority.leaf()
    expiry = leaf.certificate.not_valid_after_utc.timestamp()
    stranger = other_authority.leaf()
    cases = [
        ("accepted again", leaf, {"server_name": b"localhost"}, None),
        ("the address", leaf, {"server_name": b"127.0.0.1"}, None),
        ("another name", leaf, {"server_name": b"other.example"}, BAD_CERTIFICATE),
        ("just before expiry", leaf, {"server_name": b"localhost", "verify_time": expiry - 1}, None),
        ("at expiry", leaf, {"server_name": b"localhost", "verify_time": expiry}, CERTIFICATE_EXPIRED),
        ("past expiry", leaf, {"server_name": b"localhost", "verify_time": expiry + 86400}, CERTIFICATE_EXPIRED),
        ("another intermediate", type(leaf)(**{**vars(leaf), "chain_der": [leaf.der, stranger.chain_der[1]]}),
         {"server_name": b"localhost"}, UNKNOWN_CA),
    ]
    remembering = wirl.TrustStore(authority.root_pem)
    client = wirl.H3Connection(wirl.CLIENT, trust=remembering, server_name=b"localhost")
    a, _ = handshake(client, wirl_server_for(leaf))
    assert a.failure is None
    for label, presented, arguments, alert in cases:
        for store in (remembering, wirl.TrustStore(authority.root_pem)):
            client = wirl.H3Connection(wirl.CLIENT, trust=store, **arguments)
            a, _ = handshake(client, wirl_server_for(presented))
            if alert is None:
                assert a.failure is None, (label, a.failure)
            else:
                assert a.failure is not None and f"alert {alert}" in str(a.failure), (label, a.failure)


def test_the_system_store_is_the_default_and_does_not_know_a_private_authority(authority):
    client = wirl.H3Connection(wirl.CLIENT, server_name=b"localhost")
    a, _ = handshake(client, wirl_server_for(authority.leaf()))
    assert a.failure is not None and f"alert {UNKNOWN_CA}" in str(a.failure)


def test_pins_and_the_explicit_opt_out(authority, other_authority, trust):
    leaf = authority.leaf()
    stranger = other_authority.leaf(names=("evil.example",))
    cases = [
        ("leaf pin", leaf, {"server_certificate": leaf.der}, None),
        ("leaf pin, other leaf", stranger, {"server_certificate": leaf.der}, "not the pinned one"),
        ("public-key pin", leaf, {"pinned_public_key": leaf.spki_sha256}, None),
        ("public-key pin, other key", stranger, {"pinned_public_key": leaf.spki_sha256}, "does not match the pinned"),
        # A pin beside a trust store: both must hold.
        ("pin and chain", leaf, {"trust": trust, "server_name": b"localhost", "pinned_public_key": leaf.spki_sha256},
         None),
        ("pin holds, chain does not", leaf,
         {"trust": trust, "server_name": b"evil.example", "pinned_public_key": leaf.spki_sha256},
         "not valid for the host name"),
        ("opt-out", stranger, {"insecure_skip_verification": True}, None),
    ]
    for label, presented, arguments, refusal in cases:
        client = wirl.H3Connection(wirl.CLIENT, **arguments)
        a, b = handshake(client, wirl_server_for(presented))
        if refusal is None:
            assert a.failure is None and b.failure is None, label
        else:
            assert a.failure is not None and refusal in str(a.failure), (label, a.failure)


@pytest.fixture(scope="module")
def aioquic_modules():
    pytest.importorskip("aioquic")
    import aioquic_support

    return aioquic_support


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_every_key_type_verifies_against_aioquic(key_type, authority, trust, aioquic_modules, tmp_path):
    """A CA-issued chain (leaf + intermediate) of each key type served by
    aioquic: accepted when the client trusts the root, refused with the
    matching alert when it does not."""
    from aioquic.quic.configuration import QuicConfiguration

    leaf = authority.leaf(key_type=key_type)
    (tmp_path / "chain.pem").write_bytes(leaf.chain_pem)
    (tmp_path / "key.pem").write_bytes(leaf.key_pem)

    def aioquic_server():
        configuration = QuicConfiguration(is_client=False, alpn_protocols=["h3"])
        configuration.load_cert_chain(str(tmp_path / "chain.pem"), str(tmp_path / "key.pem"))
        return aioquic_modules.AioquicEndpoint(configuration)

    for client_arguments, refusal in [
        ({"trust": trust, "server_name": b"localhost"}, None),
        ({"trust": trust, "server_name": b"other.example"}, BAD_CERTIFICATE),
        ({"trust": wirl.TrustStore(Authority("stranger").root_pem), "server_name": b"localhost"}, UNKNOWN_CA),
    ]:
        client = Endpoint(wirl.H3Connection(wirl.CLIENT, **client_arguments))
        server = aioquic_server()
        run(client, server, until=lambda: client.failure is not None
            or client.connection.peer_transport_params() is not None)
        if refusal is None:
            assert client.failure is None, client.failure
            assert client.connection.peer_transport_params() is not None
            continue
        assert client.failure is not None and f"alert {refusal}" in str(client.failure)
        run(client, server, until=lambda: server.connection._close_event is not None, limit=200)
        assert server.connection._close_event.error_code == 0x100 + refusal


def test_key_log_lines_match_what_aioquic_logs(authority, trust, aioquic_modules, tmp_path):
    """The key log a wirl server writes (SSLKEYLOGFILE format) names the
    same secrets, for the same client random, as aioquic's client logs for
    the same connection: a capture decrypts with either file."""
    from aioquic.quic.configuration import QuicConfiguration
    from aioquic.quic.events import HandshakeCompleted

    leaf = authority.leaf()
    lines = []
    server = Endpoint(wirl.H3Connection(wirl.SERVER, credentials={"certificates": leaf.chain_der,
                                                                   "private_key_scalar": leaf.scalar},
                                        key_log=lines.append))
    (tmp_path / "ca.pem").write_bytes(authority.root_pem)
    configuration = QuicConfiguration(is_client=True, alpn_protocols=["h3"], server_name="localhost")
    configuration.load_verify_locations(str(tmp_path / "ca.pem"))
    with open(tmp_path / "keys.log", "w") as secrets_log:
        configuration.secrets_log_file = secrets_log
        client = aioquic_modules.AioquicEndpoint(configuration)
        client._create()
        client.connection.connect(aioquic_modules.PEER_ADDRESS, now=1.0)
        run(client, server, until=lambda: client.has(HandshakeCompleted))
    theirs = set((tmp_path / "keys.log").read_text().split("\n")) - {""}
    assert all(" " not in line.split(" ", 2)[2] for line in lines)
    assert {line.split(" ")[0] for line in lines} == {
        "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
        "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}
    assert set(lines) <= theirs, (lines, theirs)


def test_client_and_server_key_logs_agree(authority, trust):
    with pytest.raises(TypeError, match="key_log must be a callable"):
        wirl.H3Connection(wirl.CLIENT, key_log="keys.log")
    leaf = authority.leaf()
    client_lines, server_lines = [], []
    client = wirl.H3Connection(wirl.CLIENT, trust=trust, server_name=b"localhost", key_log=client_lines.append)
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificates": leaf.chain_der,
                                                         "private_key_scalar": leaf.scalar},
                               key_log=server_lines.append)
    a, b = handshake(client, server)
    assert a.failure is None and b.failure is None
    assert len(client_lines) == 4 and sorted(client_lines) == sorted(server_lines)


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_demo_get_verifies_an_aioquic_server_over_udp(key_type, authority, other_authority, tmp_path):
    """`python -m wirl get --http3 --cacert ca.pem` against aioquic over
    loopback UDP: a CA-issued chain of each key type connects; a leaf for
    another host, an expired one, one from another CA and one without
    serverAuth are refused with the reason, and aioquic hears the alert."""
    pytest.importorskip("aioquic")
    import os
    import subprocess
    import sys

    from demo_server_process import run_wirl

    (tmp_path / "ca.pem").write_bytes(authority.root_pem)
    rows = [("valid", authority.leaf(key_type=key_type), None, None)]
    if key_type == "p256":  # the refusals do not depend on the key type
        rows += [
            ("another host", authority.leaf(names=("evil.example",), addresses=()),
             "not valid for the host name", BAD_CERTIFICATE),
            ("expired", authority.leaf(not_before=NOW - datetime.timedelta(days=9),
                                       not_after=NOW - datetime.timedelta(days=2)),
             "has expired", CERTIFICATE_EXPIRED),
            ("another authority", other_authority.leaf(), "not issued by a trusted authority", UNKNOWN_CA),
            ("no serverAuth", authority.leaf(usage="client"), "not for server authentication",
             UNSUPPORTED_CERTIFICATE),
        ]
    for label, leaf, refusal, alert in rows:
        (tmp_path / "chain.pem").write_bytes(leaf.chain_pem)
        (tmp_path / "key.pem").write_bytes(leaf.key_pem)
        server = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "aioquic_h3_server.py"),
             str(tmp_path / "chain.pem"), str(tmp_path / "key.pem")],
            stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            result = run_wirl("get", "--http3", "--timeout", "5", "--cacert", str(tmp_path / "ca.pem"),
                              f"https://localhost:{port}/")
            if refusal is None:
                assert result.returncode == 0, (label, result.stderr.decode())
                assert result.stdout == b"hello from aioquic"
                continue
            assert result.returncode == 1, label
            assert refusal in result.stderr.decode(), (label, result.stderr.decode())
            assert server.stdout.readline().strip() == f"closed {0x100 + alert:#x}", label
        finally:
            server.kill()
            server.wait()
