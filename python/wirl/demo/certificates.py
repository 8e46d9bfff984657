"""The demo's TLS material: the server's certificate and key in the forms each protocol needs, and the client's pin.

A server either loads a PEM certificate (chain, leaf first) and key from files
or makes a throwaway self-signed P-256 leaf at start, written to a temporary
directory so clients can pin it by path. The same identity serves TLS over TCP
(Python's ``ssl`` module, ALPN ``h2`` and ``http/1.1``) and HTTP/3 (wirl's own
TLS 1.3, given the same two files through ``wirl.load_credentials``: an RSA,
ECDSA P-256 or P-384, or Ed25519 key).

A client pins the server's certificate from a PEM file: over TCP the file is
the ``ssl`` context's only trust anchor; over HTTP/3 its first certificate is
the one the server must present.
"""

from __future__ import annotations

import datetime
import hashlib
import ipaddress
import os
import ssl
import tempfile
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Optional

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from ..credentials import load_credentials

if TYPE_CHECKING:  # the credentials dictionary's type exists for type checkers only
    from .._wirl import _TlsCredentials

TCP_ALPN = ["h2", "http/1.1"]
# A throwaway certificate is valid from a minute ago (clock skew between the
# processes that read it) for a week.
THROWAWAY_VALIDITY = datetime.timedelta(days=7)


def fingerprint(der: bytes) -> str:
    """The SHA-256 fingerprint of a DER certificate, as colon-separated upper-case hex."""
    return ":".join(f"{byte:02X}" for byte in hashlib.sha256(der).digest())


def make_self_signed(names: tuple[str, ...] = ("localhost", "127.0.0.1", "::1")) -> tuple[bytes, bytes]:
    """A new P-256 key and a self-signed leaf certificate for ``names``; returns (certificate PEM, key PEM).

    The certificate is a leaf (CA:FALSE, serverAuth) rather than a self-signed
    CA: some clients refuse a CA certificate presented as the server's own.
    Names that parse as IP addresses become iPAddress entries of the
    subjectAltName, the others dNSName entries.
    """
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    alternative_names: list[x509.GeneralName] = []
    for name in names:
        try:
            alternative_names.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            alternative_names.append(x509.DNSName(name))
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=1))
        .not_valid_after(now + THROWAWAY_VALIDITY)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
                          encipher_only=False, decipher_only=False),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(alternative_names), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    key_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    return certificate.public_bytes(serialization.Encoding.PEM), key_pem


@dataclass
class ServerIdentity:
    """A server certificate chain and key, with the files they came from."""

    certificate_path: str
    key_path: str
    chain_der: list[bytes]
    # What HTTP/3 serves with: the two files as wirl reads them, checked
    # (the key type, and that the key is the leaf's) when loaded.
    credentials: _TlsCredentials
    throwaway: bool = False

    @classmethod
    def load(cls, certificate_path: str, key_path: str) -> "ServerIdentity":
        with open(certificate_path, "rb") as file:
            chain = x509.load_pem_x509_certificates(file.read())
        credentials = load_credentials(certificate_path, key_path)
        return cls(certificate_path, key_path, [c.public_bytes(serialization.Encoding.DER) for c in chain],
                   credentials)

    @classmethod
    def throwaway_in(cls, directory: Optional[str] = None) -> "ServerIdentity":
        """Make a self-signed certificate and key and write them as ``cert.pem`` and ``key.pem`` in
        ``directory`` (a new temporary directory if None, left for the caller to remove)."""
        directory = directory or tempfile.mkdtemp(prefix="wirl-demo-")
        certificate_pem, key_pem = make_self_signed()
        certificate_path = os.path.join(directory, "cert.pem")
        key_path = os.path.join(directory, "key.pem")
        with open(certificate_path, "wb") as file:
            file.write(certificate_pem)
        descriptor = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(key_pem)
        identity = cls.load(certificate_path, key_path)
        identity.throwaway = True
        return identity

    @property
    def fingerprint(self) -> str:
        return fingerprint(self.chain_der[0])

    def tcp_context(self) -> ssl.SSLContext:
        """A server context for TLS over TCP offering HTTP/2 and HTTP/1.1 by ALPN (HTTP/2 preferred)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(self.certificate_path, self.key_path)
        context.set_alpn_protocols(TCP_ALPN)
        return context

    def h3_credentials(self) -> _TlsCredentials:
        """The credentials dictionary ``H3Connection`` and ``QuicEndpoint`` take."""
        return self.credentials


def key_log_writer() -> Optional[Callable[[str], None]]:
    """A writer of TLS key log lines to the file SSLKEYLOGFILE names, as curl and browsers do, for a
    packet analyser to decrypt a capture; None when it is not set. The lines are secrets."""
    path = os.environ.get("SSLKEYLOGFILE")
    if not path:
        return None

    def write(line: str) -> None:
        with open(path, "a", encoding="ascii") as file:
            file.write(line + "\n")

    return write


def pinned_certificate(path: str) -> bytes:
    """The first certificate of a PEM file, DER encoded: what an HTTP/3 client pins."""
    with open(path, "rb") as file:
        certificates = x509.load_pem_x509_certificates(file.read())
    return certificates[0].public_bytes(serialization.Encoding.DER)


def client_context(cafile: Optional[str], alpn: list[str]) -> ssl.SSLContext:
    """A client context trusting only the certificates in ``cafile`` (the system's store if None)."""
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(alpn)
    return context
