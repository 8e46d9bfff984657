"""Stateless QUIC endpoint helpers: parse_datagram_header and the Version
Negotiation builder, cross-checked against aioquic's public packet helpers."""

import os

import pytest

import wirl
from wirl import results

MALFORMED = "malformed QUIC packet header"

# The client Initial of RFC 9001 Appendix A.2 (first bytes, unprotected header).
RFC_INITIAL_PREFIX = bytes.fromhex("c300000001088394c8f03e5157080000449e00000002")


def long_header(first, version, dcid, scid, rest=b""):
    return bytes([first]) + version.to_bytes(4, "big") + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + rest


def varint(n):
    for length, prefix in ((1, 0), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if n < 1 << (8 * length - 2):
            return (n | prefix << (8 * length - 8)).to_bytes(length, "big")
    raise ValueError(n)


CASES = {
    "short-header": (b"\x40abc", ("", "", 0, False, False, "")),
    "short-header-any-bits": (b"\x7f", ("", "", 0, False, False, "")),
    "rfc-initial": (RFC_INITIAL_PREFIX, ("8394c8f03e515708", "", 1, True, True, "")),
    "initial-with-token": (long_header(0xC0, 1, b"\x01" * 8, b"\x02" * 3, varint(4) + b"tokn"),
                           ("01" * 8, "02" * 3, 1, True, True, "746f6b6e")),
    "handshake": (long_header(0xE0, 1, b"\x05" * 4, b"\x06", b"rest"), ("05" * 4, "06", 1, True, False, "")),
    "unknown-version-initial-bits": (long_header(0xC0, 0x1A2A3A4A, b"\x07" * 20, b"", b"whatever"),
                                     ("07" * 20, "", 0x1A2A3A4A, True, False, "")),
    "empty": (b"", MALFORMED),
    "no-fixed-bit": (b"\x3f", MALFORMED),
    "long-too-short": (b"\xc0\x00\x00\x00\x01\x00", MALFORMED),
    "long-below-c0": (long_header(0x80, 1, b"", b""), MALFORMED),
    "dcid-too-long": (long_header(0xC0, 1, b"\x01" * 21, b""), MALFORMED),
    "dcid-past-end": (b"\xc0\x00\x00\x00\x01\x08\x01\x02", MALFORMED),
    "initial-ends-after-scid": (long_header(0xC0, 1, b"\x01" * 8, b""), MALFORMED),
    "token-past-end": (long_header(0xC0, 1, b"\x01" * 8, b"", varint(10) + b"short"), MALFORMED),
}


@pytest.mark.parametrize("datagram, expected", CASES.values(), ids=CASES.keys())
def test_parse_datagram_header(datagram, expected):
    if expected == MALFORMED:
        with pytest.raises(wirl.RemoteProtocolError, match=MALFORMED):
            wirl.parse_datagram_header(datagram)
        return
    header = wirl.parse_datagram_header(bytearray(datagram))
    assert isinstance(header, results.DatagramHeader)
    dcid, scid, version, is_long, is_initial, token = expected
    assert (header.destination_connection_id.hex(), header.source_connection_id.hex(), header.version,
            header.is_long_header, header.is_initial, header.token.hex()) == (dcid, scid, version, is_long,
                                                                             is_initial, token)


def test_version_negotiation_bytes_and_errors():
    assert wirl._build_version_negotiation(b"", b"") == bytes.fromhex("c0" "00000000" "00" "00" "00000001")
    packet = wirl._build_version_negotiation(b"AAAA", b"BB")
    assert packet == b"\xc0\x00\x00\x00\x00\x02BB\x04AAAA\x00\x00\x00\x01"
    for a, b in ((b"x" * 21, b""), (b"", b"x" * 21)):
        with pytest.raises(ValueError, match="connection IDs must be at most 20 bytes"):
            wirl._build_version_negotiation(a, b)
    with pytest.raises(TypeError):
        wirl._build_version_negotiation("a", b"")


aioquic_packet = pytest.importorskip("aioquic.quic.packet")
aioquic_buffer = pytest.importorskip("aioquic.buffer")


@pytest.mark.parametrize("seed", range(20))
def test_headers_agree_with_an_independent_parser(seed):
    rng = __import__("random").Random(seed)
    dcid = os.urandom(rng.randint(0, 20))
    scid = os.urandom(rng.randint(0, 20))
    token = os.urandom(rng.choice([0, 1, 16, 70]))
    first = rng.choice([0xC0, 0xE0])
    body = (varint(len(token)) + token if first == 0xC0 else b"") + varint(30) + os.urandom(30)
    datagram = long_header(first, 1, dcid, scid, body)
    ours = wirl.parse_datagram_header(datagram)
    theirs = aioquic_packet.pull_quic_header(aioquic_buffer.Buffer(data=datagram), host_cid_length=8)
    assert (ours.destination_connection_id, ours.source_connection_id, ours.version) == (
        theirs.destination_cid, theirs.source_cid, theirs.version)
    assert ours.token == (theirs.token if first == 0xC0 else b"")


def test_version_negotiation_parses_in_an_independent_parser():
    packet = wirl._build_version_negotiation(b"\x01" * 8, b"\x02" * 5)
    header = aioquic_packet.pull_quic_header(aioquic_buffer.Buffer(data=packet), host_cid_length=8)
    assert header.version == 0
    assert (header.destination_cid, header.source_cid) == (b"\x02" * 5, b"\x01" * 8)
    assert header.supported_versions == [1]


RETRY_ODCID = bytes.fromhex("8394c8f03e515708")
RETRY_SCID = bytes.fromhex("f067a5502a4262b5")

RETRY_ERRORS = {
    "version-2": (dict(version=2, original_destination_connection_id=b"x"), "only QUIC version 1 Retry packets are supported"),
    "version-huge": (dict(version=2 ** 70), "only QUIC version 1 Retry packets are supported"),
    "odcid-7": (dict(original_destination_connection_id=b"x" * 7), "original_destination_connection_id must be 8..20 bytes"),
    "odcid-21": (dict(original_destination_connection_id=b"x" * 21), "original_destination_connection_id must be 8..20 bytes"),
    "client-scid-21": (dict(client_source_connection_id=b"x" * 21), "client_source_connection_id must be at most 20 bytes"),
    "server-scid-empty": (dict(server_source_connection_id=b""), "server_source_connection_id must be 1..20 bytes"),
    "server-scid-21": (dict(server_source_connection_id=b"x" * 21), "server_source_connection_id must be 1..20 bytes"),
    "empty-token": (dict(token=b""), "token must not be empty"),
}


def retry_arguments(**overrides):
    arguments = dict(original_destination_connection_id=RETRY_ODCID, client_source_connection_id=b"",
                     server_source_connection_id=RETRY_SCID, token=b"token")
    arguments.update(overrides)
    return arguments


@pytest.mark.parametrize("overrides, message", RETRY_ERRORS.values(), ids=RETRY_ERRORS.keys())
def test_build_retry_argument_errors(overrides, message):
    with pytest.raises(ValueError) as info:
        wirl._build_retry(**retry_arguments(**overrides))
    assert str(info.value) == message


def test_build_retry_layout_and_tag():
    aead = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead")
    client_scid = b"\x11" * 5
    packet = wirl._build_retry(RETRY_ODCID, client_scid, RETRY_SCID, b"opaque-token")
    body = packet[:-16]
    assert body == (b"\xf0\x00\x00\x00\x01" + bytes([len(client_scid)]) + client_scid + bytes([len(RETRY_SCID)])
                    + RETRY_SCID + b"opaque-token")
    # RFC 9001 §5.8: AES-128-GCM over an empty plaintext, the pseudo-packet as associated data.
    key = bytes.fromhex("be0c690b9f66575a1d766b54e368c84e")
    nonce = bytes.fromhex("461599d35d632bf2239825bb")
    pseudo = bytes([len(RETRY_ODCID)]) + RETRY_ODCID + body
    assert packet[-16:] == aead.AESGCM(key).encrypt(nonce, b"", pseudo)
    header = aioquic_packet.pull_quic_header(aioquic_buffer.Buffer(data=packet), host_cid_length=8)
    assert (header.token, header.integrity_tag, header.destination_cid) == (b"opaque-token", packet[-16:], client_scid)
    with pytest.raises(TypeError):
        wirl._build_retry("x" * 8, b"", RETRY_SCID, b"t")
