"""Cross-checks of the engine's codecs and crypto against independent
implementations used as black boxes: the `cryptography` package and aioquic's
public buffer and packet helpers. The engine is reached through the test-only
wirl_probe program that tools/test.sh builds and names in WIRL_PROBE."""

import os
import random
import subprocess

import pytest

PROBE = os.environ.get("WIRL_PROBE")
pytestmark = pytest.mark.skipif(not PROBE or not os.path.exists(PROBE),
                                reason="WIRL_PROBE not set (run through tools/test.sh)")

aead = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead")
from cryptography.hazmat.primitives import hashes, hmac  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils, x25519  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402


class Probe:
    def __init__(self):
        self.process = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self, *args):
        words = [a.hex() or "-" if isinstance(a, bytes) else str(a) for a in args]
        self.process.stdin.write(" ".join(words) + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def probe():
    p = Probe()
    yield p
    p.close()


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


SEEDS = range(8)


@pytest.mark.parametrize("seed", SEEDS)
def test_aes_gcm_both_directions(probe, seed):
    rng = random.Random(seed)
    key, nonce = rng.randbytes(16), rng.randbytes(12)
    aad, plain = rng.randbytes(rng.choice([0, 1, 20, 64])), rng.randbytes(rng.choice([0, 1, 15, 16, 1200]))
    theirs = aead.AESGCM(key).encrypt(nonce, plain, aad)
    assert unhex(probe("gcm_seal", key, nonce, aad, plain)) == theirs
    assert unhex(probe("gcm_open", key, nonce, aad, theirs)) == plain
    tampered = bytearray(theirs)
    tampered[rng.randrange(len(tampered))] ^= 0x01
    assert probe("gcm_open", key, nonce, aad, bytes(tampered)).startswith("error")


@pytest.mark.parametrize("seed", SEEDS)
def test_x25519_agrees(probe, seed):
    rng = random.Random(seed)
    ours_secret, theirs_secret = rng.randbytes(32), rng.randbytes(32)
    theirs = x25519.X25519PrivateKey.from_private_bytes(theirs_secret)
    ours_public = unhex(probe("x25519_public", ours_secret))
    assert ours_public == x25519.X25519PrivateKey.from_private_bytes(ours_secret).public_key().public_bytes_raw()
    their_public = theirs.public_key().public_bytes_raw()
    shared = theirs.exchange(x25519.X25519PublicKey.from_public_bytes(ours_public))
    assert unhex(probe("x25519", ours_secret, their_public)) == shared


def test_x25519_refuses_an_all_zero_secret(probe):
    assert probe("x25519", random.Random(1).randbytes(32), bytes(32)).startswith("error")


@pytest.mark.parametrize("seed", SEEDS)
def test_ecdsa_signatures_verify_both_ways(probe, seed):
    rng = random.Random(seed)
    digest = rng.randbytes(32)
    public_hex, der_hex = probe("ecdsa_sign", rng.randbytes(32), digest).split()
    public_key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unhex(public_hex))
    public_key.verify(unhex(der_hex), digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    with pytest.raises(InvalidSignature):
        public_key.verify(unhex(der_hex), bytes(32), ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    # Their signature, our verification.
    private = ec.generate_private_key(ec.SECP256R1())
    point = private.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    signature = private.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    assert probe("ecdsa_verify", point, digest, signature) == "ok"
    assert probe("ecdsa_verify", point, bytes(32), signature).startswith("error")


def test_deterministic_signatures_repeat(probe):
    seed, digest = bytes(range(32)), bytes(range(32, 64))
    assert probe("ecdsa_sign", seed, digest) == probe("ecdsa_sign", seed, digest)


@pytest.mark.parametrize("seed", SEEDS)
def test_hashes_hmac_and_hkdf(probe, seed):
    rng = random.Random(seed)
    data, key = rng.randbytes(rng.choice([0, 3, 64, 1000])), rng.randbytes(rng.choice([1, 32, 64]))
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    assert unhex(probe("sha256", data)) == h.finalize()
    mac = hmac.HMAC(key, hashes.SHA256())
    mac.update(data)
    assert unhex(probe("hmac", key, data)) == mac.finalize()
    secret, context = rng.randbytes(32), rng.randbytes(rng.choice([0, 32]))
    label = b"tls13 quic key"
    length = rng.choice([12, 16, 32])
    info = length.to_bytes(2, "big") + bytes([len(label)]) + label + bytes([len(context)]) + context
    expected = HKDFExpand(hashes.SHA256(), length, info).derive(secret)
    assert unhex(probe("hkdf_expand_label", secret, label, context, length)) == expected


buffer_module = pytest.importorskip("aioquic.buffer")
packet_module = pytest.importorskip("aioquic.quic.packet")


@pytest.mark.parametrize("value", [0, 63, 64, 16383, 16384, 2 ** 30 - 1, 2 ** 30, 2 ** 62 - 1])
def test_varints_agree(probe, value):
    buf = buffer_module.Buffer(capacity=8)
    buf.push_uint_var(value)
    theirs = buf.data
    assert unhex(probe("varint_encode", value)) == theirs
    assert probe("varint_decode", theirs) == f"{value} {len(theirs)}"


INTEGER_PARAMETERS = ["max_idle_timeout", "max_udp_payload_size", "initial_max_data",
                      "initial_max_stream_data_bidi_local", "initial_max_stream_data_bidi_remote",
                      "initial_max_stream_data_uni", "initial_max_streams_bidi", "initial_max_streams_uni",
                      "ack_delay_exponent", "max_ack_delay", "active_connection_id_limit"]


def random_parameters(rng):
    values = {
        "max_idle_timeout": rng.randrange(0, 2 ** 20), "max_udp_payload_size": rng.randrange(1200, 65528),
        "initial_max_data": rng.randrange(0, 2 ** 40), "initial_max_stream_data_bidi_local": rng.randrange(0, 2 ** 30),
        "initial_max_stream_data_bidi_remote": rng.randrange(0, 2 ** 30),
        "initial_max_stream_data_uni": rng.randrange(0, 2 ** 30), "initial_max_streams_bidi": rng.randrange(0, 2 ** 20),
        "initial_max_streams_uni": rng.randrange(0, 2 ** 20), "ack_delay_exponent": rng.randrange(0, 21),
        "max_ack_delay": rng.randrange(0, 16384), "active_connection_id_limit": rng.randrange(2, 100),
    }
    return {k: v for k, v in values.items() if rng.random() < 0.7}


def parse_probe_parameters(line):
    return dict(item.split("=", 1) for item in line.split()) if line != "-" else {}


@pytest.mark.parametrize("seed", SEEDS)
def test_transport_parameters_agree_both_ways(probe, seed):
    rng = random.Random(seed)
    values = random_parameters(rng)
    migration = rng.random() < 0.5
    token = rng.randbytes(16) if rng.random() < 0.5 else None
    # Ours encoded, theirs decoded.
    args = [f"{k}={v}" for k, v in values.items()] + (["disable_active_migration=1"] if migration else [])
    args += [f"stateless_reset_token={token.hex()}"] if token else []
    encoded = unhex(probe("tp_encode", *args))
    theirs = packet_module.pull_quic_transport_parameters(buffer_module.Buffer(data=encoded))
    for name in INTEGER_PARAMETERS:
        assert getattr(theirs, name) == values.get(name), name
    assert bool(theirs.disable_active_migration) == migration
    assert theirs.stateless_reset_token == token
    # Theirs encoded, ours decoded.
    params = packet_module.QuicTransportParameters(**values, disable_active_migration=migration,
                                                   stateless_reset_token=token,
                                                   initial_source_connection_id=rng.randbytes(8))
    buf = buffer_module.Buffer(capacity=512)
    packet_module.push_quic_transport_parameters(buf, params)
    decoded = parse_probe_parameters(probe("tp_decode", buf.data))
    for name in INTEGER_PARAMETERS:
        assert decoded.get(name) == (str(values[name]) if name in values else None), name
    assert ("disable_active_migration" in decoded) == migration
    assert decoded.get("stateless_reset_token") == (token.hex() if token else None)
    assert decoded["initial_source_connection_id"] == params.initial_source_connection_id.hex()
