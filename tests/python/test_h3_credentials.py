"""HTTP/3 server credentials from PEM files, for every key type a server may
hold: a CA-issued chain (leaf and intermediate) with an RSA 2048, ECDSA P-256,
ECDSA P-384 or Ed25519 key, served by ``python -m wirl serve --cert --key``
over loopback UDP to aioquic's client, which verifies the chain against the
test CA and the CertificateVerify signature; and the pairs that are refused
(a key that is not the leaf's, RSA under 2048 bits, unsupported key types),
through ``wirl.load_credentials``, ``H3Connection``, ``QuicEndpoint`` and the
demo's command line.
"""

from __future__ import annotations

import asyncio

import pytest

import wirl
from demo_server_process import HELLO, run_wirl, running_demo_server

pytest.importorskip("cryptography")

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa, x25519  # noqa: E402

from pki_support import KEY_TYPES, Authority, new_key  # noqa: E402


def _key_pem(key, form=serialization.PrivateFormat.PKCS8):
    return key.private_bytes(serialization.Encoding.PEM, form, serialization.NoEncryption())


@pytest.fixture(scope="module")
def authority():
    return Authority()


def issue_leaf(authority, key):
    """A leaf for "localhost" (CA:FALSE, serverAuth) with `key`, issued by the intermediate."""
    return authority.leaf(key=key).certificate


def write_files(directory, authority, key, leaf_key=None):
    """chain.pem (leaf, intermediate) for `leaf_key` (default `key`), key.pem holding `key`, ca.pem."""
    leaf = issue_leaf(authority, leaf_key or key)
    pem = serialization.Encoding.PEM
    (directory / "chain.pem").write_bytes(leaf.public_bytes(pem) + authority.intermediate.public_bytes(pem))
    (directory / "key.pem").write_bytes(_key_pem(key))
    (directory / "ca.pem").write_bytes(authority.root.public_bytes(pem))
    return str(directory / "chain.pem"), str(directory / "key.pem"), str(directory / "ca.pem")


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_aioquic_verifies_a_ca_issued_chain_for_each_key_type(tmp_path, authority, key_type):
    pytest.importorskip("aioquic")
    from h3_wire_peers import fetch_all

    chain, key, ca = write_files(tmp_path, authority, new_key(key_type))
    with running_demo_server("--quiet", "--cert", chain, "--key", key) as server:
        assert "http3 on https://" in server.banner
        requests = [(b"GET", b"/", b""), (b"POST", b"/echo", b"signed with " + key_type.encode())]
        responses = asyncio.run(fetch_all("127.0.0.1", server.port, ca, requests))
    assert [(status, body) for status, _, body in responses] == [
        (200, HELLO), (200, b"signed with " + key_type.encode())]


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_load_credentials_reads_the_files_and_every_constructor_takes_them(tmp_path, authority, key_type):
    chain, key, _ = write_files(tmp_path, authority, new_key(key_type))
    credentials = wirl.load_credentials(chain, key)
    assert set(credentials) == {"certificate_chain_pem", "private_key_pem"}
    assert credentials["certificate_chain_pem"] == (tmp_path / "chain.pem").read_bytes()
    assert credentials["private_key_pem"] == (tmp_path / "key.pem").read_bytes()
    wirl.H3Connection(wirl.SERVER, credentials=credentials)
    wirl.QuicEndpoint(credentials=credentials)
    # One file holding the chain and the key.
    both = tmp_path / "both.pem"
    both.write_bytes((tmp_path / "chain.pem").read_bytes() + (tmp_path / "key.pem").read_bytes())
    assert wirl.load_credentials(str(both))["private_key_pem"] == both.read_bytes()


def test_der_chain_with_a_pem_key_and_a_der_certificate_file(tmp_path, authority):
    key = ec.generate_private_key(ec.SECP384R1())
    leaf = issue_leaf(authority, key)
    der = serialization.Encoding.DER
    wirl.H3Connection(wirl.SERVER, credentials={
        "certificates": [leaf.public_bytes(der), authority.intermediate.public_bytes(der)],
        "private_key_pem": _key_pem(key),
    })
    (tmp_path / "leaf.der").write_bytes(leaf.public_bytes(der))
    (tmp_path / "key.der").write_bytes(
        key.private_bytes(der, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    credentials = wirl.load_credentials(tmp_path / "leaf.der", tmp_path / "key.der")
    assert credentials == {"certificate": leaf.public_bytes(der), "private_key_pem": (tmp_path / "key.der").read_bytes()}


MISMATCH = "the leaf certificate public key does not match the private key"


def refused_cases(authority):
    """(name, key, leaf key, message): pairs of files every entry point must refuse."""
    p256 = ec.generate_private_key(ec.SECP256R1())
    rsa1024 = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    return [
        ("another P-256 key", ec.generate_private_key(ec.SECP256R1()), p256, MISMATCH),
        ("an RSA key for a P-256 leaf", rsa.generate_private_key(public_exponent=65537, key_size=2048), p256,
         MISMATCH),
        ("RSA 1024", rsa1024, rsa1024, "private_key_pem holds an RSA key under 2048 bits"),
        ("P-521", ec.generate_private_key(ec.SECP521R1()), p256, "private_key_pem holds an unsupported key type"),
        ("X25519", x25519.X25519PrivateKey.generate(), p256, "private_key_pem holds an unsupported key type"),
    ]


def test_refused_pairs_through_every_entry_point(tmp_path, authority):
    for name, key, leaf_key, message in refused_cases(authority):
        directory = tmp_path / name.replace(" ", "-")
        directory.mkdir()
        chain, key_file, _ = write_files(directory, authority, key, leaf_key)
        credentials = {"certificate_chain_pem": (directory / "chain.pem").read_bytes(),
                       "private_key_pem": (directory / "key.pem").read_bytes()}
        with pytest.raises(ValueError, match=message):
            wirl.load_credentials(chain, key_file)
        with pytest.raises(ValueError, match=message):
            wirl.H3Connection(wirl.SERVER, credentials=credentials)
        # The endpoint checks them when it is made, not at the first Initial.
        with pytest.raises(ValueError, match=message):
            wirl.QuicEndpoint(credentials=credentials)
        if "RSA" in name or "P-256" in name:
            # The demo: TLS over TCP would take these files, but HTTP/3 does
            # not, and the server refuses to start rather than serve half.
            result = run_wirl("serve", "--port", "0", "--cert", chain, "--key", key_file)
            assert result.returncode == 1, name
            assert message in result.stderr.decode(), name


def test_field_combinations_and_values(authority):
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = issue_leaf(authority, key)
    chain_pem = leaf.public_bytes(serialization.Encoding.PEM)
    leaf_der = leaf.public_bytes(serialization.Encoding.DER)
    scalar = key.private_numbers().private_value.to_bytes(32, "big")
    cases = [
        ({"certificate_chain_pem": chain_pem, "private_key_pem": _key_pem(key)}, None),
        # The raw scalar with a PEM chain: the leaf's key is found and matched.
        ({"certificate_chain_pem": chain_pem, "private_key_scalar": scalar}, None),
        ({"certificate": leaf_der, "private_key_pem": _key_pem(key, serialization.PrivateFormat.TraditionalOpenSSL)},
         None),
        ({"certificate_chain_pem": chain_pem, "private_key_pem": _key_pem(key), "private_key": bytes(32)},
         (ValueError, "pass only one of private_key, private_key_scalar and private_key_pem")),
        ({"certificate": leaf_der, "certificate_chain_pem": chain_pem, "private_key_pem": _key_pem(key)},
         (ValueError, "pass only one of certificate, certificates and certificate_chain_pem")),
        ({"certificate_chain_pem": chain_pem, "private_key_pem": "text"},
         (ValueError, "private_key_pem must be bytes")),
        ({"certificate_chain_pem": chain_pem.decode(), "private_key_pem": _key_pem(key)},
         (ValueError, "certificate_chain_pem must be bytes")),
        ({"certificate_chain_pem": _key_pem(key), "private_key_pem": _key_pem(key)},
         (ValueError, "certificate_chain_pem holds no PEM certificate")),
        ({"certificate_chain_pem": chain_pem, "private_key_pem": b"not a key"},
         (ValueError, "private_key_pem holds no readable private key")),
        ({"certificate_chain_pem": chain_pem, "private_key_pem": _key_pem(key), "extra": 1},
         (ValueError, "credentials contains an unknown field")),
        # The existing messages stand.
        ({"certificate_chain_pem": chain_pem}, (TypeError, "credentials must include private_key or private_key_scalar")),
        ({"private_key_pem": _key_pem(key)}, (ValueError, "credentials must include certificate or certificates")),
    ]
    for credentials, expected in cases:
        if expected is None:
            wirl.H3Connection(wirl.SERVER, credentials=credentials)
            continue
        kind, message = expected
        with pytest.raises(kind, match=message):
            wirl.H3Connection(wirl.SERVER, credentials=credentials)
        # A client checks the dictionary's shape too (and uses nothing of it).
        if "unknown" in message or "pass only one" in message or "must include" in message:
            with pytest.raises(kind, match=message):
                wirl.H3Connection(wirl.CLIENT, credentials=credentials)
