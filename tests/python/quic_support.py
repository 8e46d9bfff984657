"""Helpers for the QUIC tests: a P-256 certificate made for the test, wirl
connections made from it (alone or as a client and server pair), a reader
of raw streams, and a clock-driven loop that wires two endpoints datagram
to datagram in memory.

An endpoint is anything with `send()` (the datagrams it wants to send),
`receive(datagram)`, `timer()` (its next deadline in seconds or None) and
`fire(now)`, so the same loop drives two wirl connections, or one wirl
connection and a black-box peer.
"""

import datetime

import wirl


def make_certificate(common_name="localhost"):
    """A self-signed P-256 certificate (not a CA) and its key: returns
    (certificate DER, certificate PEM, key PEM, private scalar as 32 bytes)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(common_name)]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    der = certificate.public_bytes(serialization.Encoding.DER)
    pem = certificate.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    scalar = key.private_numbers().private_value.to_bytes(32, "big")
    return der, pem, key_pem, scalar


def make_certificate_chain(common_name="localhost", intermediates=0):
    """A test CA (self-signed, CA:TRUE), `intermediates` CAs below it, and a
    P-256 leaf issued by the last of them for `common_name` (CA:FALSE,
    serverAuth). Peers that verify chains strictly refuse a self-signed leaf
    marked CA:TRUE, so the HTTP/3 interop tests give them the test CA as
    their trust anchor and keep verification on.
    Returns a namespace with leaf_der, leaf_pem, ca_der, ca_pem (the root),
    key_pem, the leaf's private scalar as 32 bytes, and the chain a server
    sends (leaf, intermediates, root) as chain_der and chain_pem."""
    import types

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def issue(subject, public_key, issuer, issuer_key, extensions):
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
        )
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        if issuer != subject:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    def authority(public_key, path_length):
        return [
            (x509.BasicConstraints(ca=True, path_length=path_length), True),
            (x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                           data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                           encipher_only=False, decipher_only=False), True),
            (x509.SubjectKeyIdentifier.from_public_key(public_key), False),
        ]

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "wirl test CA")])
    ca = issue(ca_name, ca_key.public_key(), ca_name, ca_key, authority(ca_key.public_key(), intermediates))
    issuer_name, issuer_key = ca_name, ca_key
    middle = []
    for index in range(intermediates):
        middle_key = ec.generate_private_key(ec.SECP256R1())
        middle_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"wirl test intermediate {index + 1}")])
        middle.append(issue(middle_name, middle_key.public_key(), issuer_name, issuer_key,
                            authority(middle_key.public_key(), intermediates - index - 1)))
        issuer_name, issuer_key = middle_name, middle_key
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = issue(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]), key.public_key(), issuer_name, issuer_key,
        [
            (x509.SubjectAlternativeName([x509.DNSName(common_name)]), False),
            (x509.BasicConstraints(ca=False, path_length=None), True),
            (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        ],
    )
    chain = [leaf, *reversed(middle), ca]
    return types.SimpleNamespace(
        leaf_der=leaf.public_bytes(serialization.Encoding.DER),
        leaf_pem=leaf.public_bytes(serialization.Encoding.PEM),
        ca_der=ca.public_bytes(serialization.Encoding.DER),
        ca_pem=ca.public_bytes(serialization.Encoding.PEM),
        chain_der=[certificate.public_bytes(serialization.Encoding.DER) for certificate in chain],
        chain_pem=[certificate.public_bytes(serialization.Encoding.PEM) for certificate in chain],
        key_pem=key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
        scalar=key.private_numbers().private_value.to_bytes(32, "big"),
    )


def wirl_server(certificate, seed=None, raw_streams=True, **arguments):
    """A wirl server H3Connection with `certificate` (a make_certificate()
    tuple). With a `seed`, its random values are injected from it, so a run
    can be repeated byte for byte. With `raw_streams` the HTTP/3 layer is
    off: the test drives the transport's streams itself. Other arguments go
    to the constructor."""
    der, _, _, scalar = certificate
    if seed is not None:
        arguments.update(random=bytes([seed]) * 32, ephemeral_seed=bytes([seed + 1]) * 32)
    connection = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": scalar},
                                   **arguments)
    if raw_streams:
        connection._use_raw_streams()
    return connection


def wirl_client(certificate, seed=None, raw_streams=True, **arguments):
    """A wirl client H3Connection that pins `certificate`; `seed` and
    `raw_streams` as for wirl_server (a client and a server made with the
    same seed use different values)."""
    if seed is not None:
        arguments.update(random=bytes([seed + 2]) * 32, ephemeral_seed=bytes([seed + 3]) * 32,
                         connection_id=bytes([seed + 4]) * 8)
    connection = wirl.H3Connection(wirl.CLIENT, server_certificate=certificate[0], **arguments)
    if raw_streams:
        connection._use_raw_streams()
    return connection


def make_wirl_pair(certificate, seed=1, client_params=None, server_params=None, raw_streams=True):
    """(client, server): two wirl connections made for each other, their
    random values injected from `seed`, with the given transport
    parameters."""
    server = wirl_server(certificate, seed, raw_streams, transport_params=server_params)
    client = wirl_client(certificate, seed, raw_streams, transport_params=client_params)
    return client, server


class RawStreamReader:
    """Reads a raw stream of a wirl connection as its bytes arrive into
    `data`, giving their credit back at once. Called, it reads what is new
    and says whether the stream has ended (a condition for the loops); a
    reset of the stream fails the test. A stream the connection has not
    seen yet also reads as ended: given the `size` it will have, the reader
    counts the end only once that many bytes are in."""

    def __init__(self, connection, stream_id, size=None):
        self.connection = connection
        self.stream_id = stream_id
        self.size = size
        self.data = bytearray()
        self.ended = False

    def __call__(self):
        if not self.ended:
            data, ended, reset = self.connection._read_stream(self.stream_id)
            assert reset is None
            if data:
                self.data += data
                self.connection.consume_data(self.stream_id, len(data))
            self.ended = ended and (self.size is None or len(self.data) == self.size)
        return self.ended


class WirlEndpoint:
    """A wirl H3Connection behind the endpoint interface (times in seconds
    for the loop, microseconds for the connection)."""

    def __init__(self, connection):
        self.connection = connection
        self.now = 0.0

    def send(self):
        return self.connection.data_to_send()

    receives_ecn = True

    def receive(self, datagram, ecn=0):
        # A closed connection refuses datagrams; one still in flight towards
        # it when it closed is simply dropped, as an application would.
        if self.connection.is_closed():
            return
        self.connection.receive_datagram(datagram, round(self.now * 1e6), ecn=ecn)

    def ecn_codepoint(self):
        return self.connection.ecn_codepoint()

    def timer(self):
        deadline = self.connection.next_timeout()
        return None if deadline is None else deadline / 1e6

    def fire(self, now):
        self.connection.handle_timeout(round(now * 1e6))


def run(a, b, until, start=1.0, step=0.001, limit=20000, drop=None):
    """Moves datagrams between `a` and `b` until `until()` holds (or nothing
    moves and no timer is due). Each round advances the clock by `step`;
    when both sides are idle the clock jumps to the earliest timer.
    `drop(direction, index)` may discard datagrams ("ab" or "ba").
    Returns the final time."""
    now = start
    counters = {"ab": 0, "ba": 0}
    for _ in range(limit):
        a.now = b.now = now
        moved = False
        for source, target, direction in ((a, b, "ab"), (b, a, "ba")):
            for datagram in source.send():
                counters[direction] += 1
                moved = True
                if drop is not None and drop(direction, counters[direction]):
                    continue
                target.now = now
                target.receive(datagram)
        if until():
            return now
        if not moved:
            timers = [t for t in (a.timer(), b.timer()) if t is not None]
            if not timers:
                return now
            now = max(now + step, min(timers))
            for endpoint in (a, b):
                deadline = endpoint.timer()
                if deadline is not None and deadline <= now:
                    endpoint.now = now
                    endpoint.fire(now)
        else:
            now += step
    raise AssertionError("the exchange did not settle")


def settle(a, b, now=1.0, step=0.001, limit=1000):
    """Moves datagrams between `a` and `b` until neither sends anything,
    without firing timers. Returns the final time."""
    for _ in range(limit):
        a.now = b.now = now
        moved = False
        for source, target in ((a, b), (b, a)):
            for datagram in source.send():
                moved = True
                target.receive(datagram)
        if not moved:
            return now
        now += step
    raise AssertionError("the exchange did not settle")
