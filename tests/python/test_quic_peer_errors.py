"""What a wirl server says when a client breaks a QUIC transport rule in
its very first packet: the RemoteProtocolError message names what the peer
did wrong, and the server queues the CONNECTION_CLOSE that tells the peer
(RFC 9000 §20.1). The client Initial packets are built and protected here
with the Initial keys anyone can derive from the Destination Connection ID
(RFC 9001 §5.2), since no well-behaved client sends them."""

import pytest

import wirl
from quic_support import make_certificate, wirl_server

INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
DESTINATION = bytes.fromhex("8394c8f03e515708")
SOURCE = b"\x11" * 8


def _expand_label(secret, label, length):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def _initial_keys(destination, label):
    from cryptography.hazmat.primitives import hashes, hmac

    extract = hmac.HMAC(INITIAL_SALT, hashes.SHA256())
    extract.update(destination)
    secret = _expand_label(extract.finalize(), label, 32)
    return (_expand_label(secret, b"quic key", 16), _expand_label(secret, b"quic iv", 12),
            _expand_label(secret, b"quic hp", 16))


def client_initial(frames, reserved_bits=0):
    """A 1200-byte client Initial packet, packet number 0, carrying `frames`
    then PADDING, with `reserved_bits` set under its protection."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    key, iv, hp = _initial_keys(DESTINATION, b"client in")
    prefix = (bytes([0xC0 | reserved_bits]) + (1).to_bytes(4, "big") + bytes([len(DESTINATION)]) + DESTINATION
              + bytes([len(SOURCE)]) + SOURCE + b"\x00")
    payload_length = 1200 - len(prefix) - 2 - 1 - 16  # Length field of 2 bytes, 1-byte packet number
    payload = frames + bytes(payload_length - len(frames))
    header = prefix + (0x4000 | (1 + len(payload) + 16)).to_bytes(2, "big") + b"\x00"
    sealed = AESGCM(key).encrypt(iv, payload, header)  # packet number 0: the nonce is the IV
    packet = bytearray(header + sealed)
    number_at = len(header) - 1
    sample = bytes(packet[number_at + 4:number_at + 20])
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = encryptor.update(sample) + encryptor.finalize()
    packet[0] ^= mask[0] & 0x0F
    packet[number_at] ^= mask[1]
    assert len(packet) == 1200
    return bytes(packet)


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


@pytest.mark.parametrize("frames, reserved_bits, message", [
    pytest.param(b"\x1f", 0, "QUIC frame encoding error: the peer sent an unknown frame type", id="unknown-frame"),
    pytest.param(b"\x06\x00\x7f\xff", 0, "QUIC frame encoding error: the peer sent a frame that does not decode",
                 id="crypto-cut-short"),
    pytest.param(b"\x01", 0x08, "QUIC protocol violation: the peer set the reserved bits of a packet header",
                 id="reserved-bits"),
    pytest.param(b"\x1e", 0, "QUIC protocol violation$", id="frame-not-allowed-in-initial"),
])
def test_the_message_says_what_the_client_did_wrong(certificate, frames, reserved_bits, message):
    server = wirl_server(certificate, seed=3)
    with pytest.raises(wirl.RemoteProtocolError, match=message):
        server.receive_datagram(client_initial(frames, reserved_bits), 1_000_000)
    assert server.is_closed()
    # The CONNECTION_CLOSE waits to be sent, in an Initial packet.
    [close] = server.data_to_send()
    assert close[0] & 0xF0 == 0xC0
    # The failure stays: later calls raise the same.
    with pytest.raises(wirl.RemoteProtocolError):
        server.receive_datagram(client_initial(b"\x01"), 1_000_001)


def test_a_valid_packet_built_the_same_way_is_taken(certificate):
    # The builder is right: a PING with nothing wrong is acknowledged.
    server = wirl_server(certificate, seed=3)
    server.receive_datagram(client_initial(b"\x01"), 1_000_000)
    assert not server.is_closed()
    assert server.data_to_send()
