"""A small public-key infrastructure for the trust tests: a root CA, an
intermediate below it and server leaves of every key type a TLS 1.3 server
uses (RSA 2048, P-256, P-384, Ed25519), plus the leaves a client must refuse
(expired, for another host, without serverAuth, issued by another CA).

Everything is made with the `cryptography` package; import this module after
`pytest.importorskip("cryptography")`."""

import datetime
import types

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
KEY_TYPES = ("rsa2048", "p256", "p384", "ed25519")


def new_key(key_type):
    if key_type == "rsa2048":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if key_type == "p256":
        return ec.generate_private_key(ec.SECP256R1())
    if key_type == "p384":
        return ec.generate_private_key(ec.SECP384R1())
    if key_type == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    raise ValueError(key_type)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _sign(builder, issuer_key):
    algorithm = None if isinstance(issuer_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return builder.sign(issuer_key, algorithm)


def _authority(subject, key, issuer, issuer_key, path_length):
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOW - datetime.timedelta(days=10))
        .not_valid_after(NOW + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                     crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    return _sign(builder, issuer_key)


class Authority:
    """A root CA and one intermediate below it, which issues the leaves."""

    def __init__(self, label="wirl test"):
        self.root_key = new_key("p256")
        self.root = _authority(_name(f"{label} root"), self.root_key, _name(f"{label} root"), self.root_key, 1)
        self.intermediate_key = new_key("p256")
        self.intermediate = _authority(_name(f"{label} intermediate"), self.intermediate_key,
                                       self.root.subject, self.root_key, 0)

    @property
    def root_pem(self):
        return self.root.public_bytes(serialization.Encoding.PEM)

    def leaf(self, key_type="p256", names=("localhost",), addresses=("127.0.0.1",), usage="server",
             not_before=None, not_after=None, key=None):
        """A leaf for `names` and `addresses`, with its key (`key`, or a new
        one of `key_type`) and the chain a server sends (leaf, intermediate)."""
        import ipaddress

        key = key or new_key(key_type)
        alternative = [x509.DNSName(name) for name in names]
        alternative += [x509.IPAddress(ipaddress.ip_address(address)) for address in addresses]
        usages = {"server": [ExtendedKeyUsageOID.SERVER_AUTH], "client": [ExtendedKeyUsageOID.CLIENT_AUTH]}[usage]
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name(names[0] if names else "leaf"))
            .issuer_name(self.intermediate.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before or NOW - datetime.timedelta(days=1))
            .not_valid_after(not_after or NOW + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(alternative), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage(usages), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.intermediate_key.public_key()),
                           critical=False)
        )
        certificate = _sign(builder, self.intermediate_key)
        chain = [certificate, self.intermediate]
        scalar = None
        if isinstance(key, ec.EllipticCurvePrivateKey) and isinstance(key.curve, ec.SECP256R1):
            scalar = key.private_numbers().private_value.to_bytes(32, "big")
        return types.SimpleNamespace(
            key_type=key_type,
            certificate=certificate,
            der=certificate.public_bytes(serialization.Encoding.DER),
            chain_der=[c.public_bytes(serialization.Encoding.DER) for c in chain],
            chain_pem=b"".join(c.public_bytes(serialization.Encoding.PEM) for c in chain),
            key_pem=key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()),
            spki_sha256=_spki_sha256(certificate),
            scalar=scalar,
        )


def _spki_sha256(certificate):
    digest = hashes.Hash(hashes.SHA256())
    digest.update(certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                        serialization.PublicFormat.SubjectPublicKeyInfo))
    return digest.finalize()
