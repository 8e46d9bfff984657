"""The certificate chains of the HTTP/3 workloads, the same for every stack.

``chain()``, which every HTTP/3 workload uses: a test CA and a P-256 leaf it
issued. ``intermediate_chain()``, for the verified-chain rows of workload 9:
a root CA, an intermediate it issued and a P-256 leaf the intermediate
issued; the server sends the leaf and the intermediate, and the clients
trust the root alone.

The keys come from fixed scalars, so every run signs with the same keys; only
the validity dates follow the clock (a chain that verifies must be current),
and the signatures vary from run to run. A process started by the bench (a
loopback server or client) reads the chain its parent wrote, named by
WIRL_BENCH_CERTIFICATES, so that a client pins the very leaf the server has.
The peers read PEM files, wirl takes DER and the leaf's private scalar; both
forms are made once per process. Needs the ``cryptography`` package, which
the QUIC peers depend on anyway.
"""

from __future__ import annotations

import atexit
import datetime
import functools
import os
import shutil
import tempfile
from dataclasses import dataclass

AUTHORITY = "localhost"
# Fixed private scalars (below the P-256 group order).
CA_SCALAR = int.from_bytes(bytes(range(1, 33)), "big")
LEAF_SCALAR = int.from_bytes(bytes(range(33, 65)), "big")
INTERMEDIATE_SCALAR = int.from_bytes(bytes(range(65, 97)), "big")


@dataclass(frozen=True)
class Chain:
    leaf_der: bytes
    chain_der: tuple[bytes, ...]  # leaf, then its issuer: what every server sends
    ca_pem: bytes  # the client's trust anchor where it verifies the chain
    leaf_scalar: bytes  # 32 bytes, for wirl's credentials
    chain_pem_path: str  # for the peers' load_cert_chain
    key_pem_path: str
    ca_pem_path: str = ""  # the anchor as a file, for the peers' cafile


ENVIRONMENT = "WIRL_BENCH_CERTIFICATES"


@functools.lru_cache(maxsize=1)
def chain() -> Chain:
    directory = os.environ.get(ENVIRONMENT)
    return _read(directory) if directory else _make()


def _read(directory: str) -> Chain:
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    chain_path, key_path = os.path.join(directory, "chain.pem"), os.path.join(directory, "key.pem")
    with open(chain_path, "rb") as pem:
        certificates = x509.load_pem_x509_certificates(pem.read())
    with open(key_path, "rb") as pem:
        key = serialization.load_pem_private_key(pem.read(), password=None)
    der = [c.public_bytes(serialization.Encoding.DER) for c in certificates]
    return Chain(leaf_der=der[0], chain_der=tuple(der),
                 ca_pem=certificates[-1].public_bytes(serialization.Encoding.PEM),
                 leaf_scalar=key.private_numbers().private_value.to_bytes(32, "big"),
                 chain_pem_path=chain_path, key_pem_path=key_path)


@functools.lru_cache(maxsize=1)
def intermediate_chain() -> Chain:
    """Root, intermediate, leaf; made in this process only (no child process uses it)."""
    return _make(with_intermediate=True)


def export() -> dict[str, str]:
    """The environment a child process needs to use this process's chain."""
    return {ENVIRONMENT: os.path.dirname(chain().chain_pem_path)}


def _make(with_intermediate: bool = False) -> Chain:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    ca_key = ec.derive_private_key(CA_SCALAR, ec.SECP256R1())
    leaf_key = ec.derive_private_key(LEAF_SCALAR, ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "wirl bench CA")])

    def builder(subject, public_key, serial, issuer_name=ca_name):
        return (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer_name)
            .public_key(public_key)
            .serial_number(serial)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
        )

    def authority(subject, public_key, serial, issuer_name, signer, path_length):
        return (
            builder(subject, public_key, serial, issuer_name)
            .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
            .sign(signer, hashes.SHA256())
        )

    ca = authority(ca_name, ca_key.public_key(), 1, ca_name, ca_key, 1 if with_intermediate else 0)
    issuer, issuer_key = ca, ca_key
    if with_intermediate:
        intermediate_key = ec.derive_private_key(INTERMEDIATE_SCALAR, ec.SECP256R1())
        intermediate_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "wirl bench intermediate")])
        issuer = authority(intermediate_name, intermediate_key.public_key(), 3, ca_name, ca_key, 0)
        issuer_key = intermediate_key
    leaf = (
        builder(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, AUTHORITY)]), leaf_key.public_key(), 2,
                issuer.subject)
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(AUTHORITY)]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
        .sign(issuer_key, hashes.SHA256())
    )
    pem, der = serialization.Encoding.PEM, serialization.Encoding.DER
    directory = tempfile.mkdtemp(prefix="wirl-bench-")
    atexit.register(shutil.rmtree, directory, True)
    chain_path = os.path.join(directory, "chain.pem")
    key_path = os.path.join(directory, "key.pem")
    ca_path = os.path.join(directory, "ca.pem")
    with open(chain_path, "wb") as out:
        out.write(leaf.public_bytes(pem) + issuer.public_bytes(pem))
    with open(key_path, "wb") as out:
        out.write(leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    with open(ca_path, "wb") as out:
        out.write(ca.public_bytes(pem))
    return Chain(
        leaf_der=leaf.public_bytes(der),
        chain_der=(leaf.public_bytes(der), issuer.public_bytes(der)),
        ca_pem=ca.public_bytes(pem),
        leaf_scalar=LEAF_SCALAR.to_bytes(32, "big"),
        chain_pem_path=chain_path,
        key_pem_path=key_path,
        ca_pem_path=ca_path,
    )
