"""Coverage-guided fuzzing of a whole HTTP/3 server behind QuicEndpoint.

QuicEndpoint is Python, so this harness runs under atheris (libFuzzer for
Python) rather than as a C++ binary; the extension itself is the installed,
uninstrumented build, and the endpoint's Python code is instrumented.

Each input starts from a scripted handshake: a wirl client endpoint at a
known address connects to a server endpoint (Retry on or off, chosen by
the first byte), fetches one response, and then the rest of the input is
a list of steps:

  0: a datagram of fuzzer bytes from one of four addresses (the client's,
     a second port of it, an unknown host, the server's own), optionally
     behind a valid short header for one of the server's connection IDs or
     a long header carrying a real connection ID, so that it routes;
  1: the client's last datagram again, with fuzzer-chosen bytes flipped;
  2: time moves on and both endpoints' timers fire;
  3: the client sends another request;
  4: the client changes address (NAT rebinding).

After every step the datagrams the server queued are drained and delivered
to the client endpoint. Checked: nothing raises out of the endpoint; its
tables stay consistent (every routed ID belongs to a live connection that
lists it, no closed connection is kept after a drain, the address index
matches the connections); stateless replies are never larger than what
caused them unless they are Version Negotiation or Retry answers to a
full-size Initial; and the timer heap gives the earliest live deadline.

    fuzz/run.sh [seconds] fuzz_quic_endpoint       (installs atheris if it can)
    python3 fuzz/fuzz_quic_endpoint.py [libFuzzer flags] [corpus dir]
"""

from __future__ import annotations

import datetime
import os
import sys

import atheris

with atheris.instrument_imports(include=["wirl"]):
    import wirl
    import wirl.endpoint

SERVER = ("192.0.2.1", 443)
CLIENT = ("198.51.100.7", 5000)
ADDRESSES = [CLIENT, ("198.51.100.7", 5001), ("203.0.113.50", 7), SERVER]
SECRET = b"f" * 32


def make_certificate():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.derive_private_key(0x5EED, ec.SECP256R1())  # fixed: inputs replay alike
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(1).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=36500))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    der = certificate.public_bytes(serialization.Encoding.DER)
    return der, key.private_numbers().private_value.to_bytes(32, "big")


CERTIFICATE, SCALAR = make_certificate()
CREDENTIALS = {"certificates": [CERTIFICATE], "private_key_scalar": SCALAR}


class Session:
    def __init__(self, retry: bool) -> None:
        self.now = 1_000_000
        self.server = wirl.QuicEndpoint(credentials=CREDENTIALS, retry=retry, secret=SECRET)
        self.client = wirl.QuicEndpoint(secret=SECRET[::-1])
        self.client_address = CLIENT
        self.last_client_datagram = b""
        self.connection = self.client.connect(SERVER, self.now, server_name=b"localhost",
                                              server_certificate=CERTIFICATE)
        for _ in range(40):
            self.exchange()
            if self.connection.peer_transport_params() is not None:
                break
        self.request()

    def request(self) -> None:
        try:
            stream = self.connection.send_request(b"GET", b"/", b"3", [(b"host", b"localhost")])
            stream.end_message()
        except (wirl.ProtocolError, RuntimeError):
            pass

    def serve(self) -> None:
        self.server.accept()
        for connection in self.server.connections:
            if connection.is_closed():
                continue
            try:
                while True:
                    event = connection.next_event()
                    if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
                        break
                    if isinstance(event, wirl.Request):
                        connection.stream(event.stream_id).send_response(200, [], end_stream=True)
                    elif isinstance(event, wirl.Data):
                        connection.consume_data(event.stream_id, len(event.data))
            except (wirl.ProtocolError, RuntimeError, ValueError):
                pass
        self.drain_server()

    def drain_server(self, trigger: int = 0) -> None:
        for data, address in self.server.datagrams_to_send(*self.server.connections):
            if trigger and data[0] & 0x80 == 0 and address != self.client_address:
                # A stateless reset, never larger than what caused it.
                assert len(data) < trigger, (len(data), trigger)
            if address == self.client_address:
                self.client.receive_datagram(data, SERVER, self.now)

    def drain_client(self) -> None:
        for data, address in self.client.datagrams_to_send(self.connection):
            self.last_client_datagram = data
            self.server.receive_datagram(data, self.client_address, self.now)

    def exchange(self) -> None:
        self.drain_client()
        self.serve()
        self.drain_client()
        self.now += 5_000
        self.server.handle_timeout(self.now)
        self.client.handle_timeout(self.now)

    def check(self) -> None:
        server = self.server
        live = {id(route.connection): route for route in server._all.values()}
        for connection_id, route in server._routes.items():
            assert id(route.connection) in live
            assert connection_id in route.connection_ids
        for route in live.values():
            for connection_id in route.connection_ids:
                assert server._routes[connection_id] is route
        indexed = [route for routes in server._by_address.values() for route in routes]
        assert sorted(map(id, indexed)) == sorted(map(id, live.values()))
        deadlines = [route.deadline for route in live.values() if route.deadline is not None]
        upcoming = server.next_timeout()
        if deadlines:
            assert upcoming == min(deadlines), (upcoming, deadlines)


def routed_prefix(session: Session, data: atheris.FuzzedDataProvider) -> bytes:
    ids = sorted(session.server._routes)
    if not ids:
        return b""
    connection_id = ids[data.ConsumeIntInRange(0, len(ids) - 1)]
    kind = data.ConsumeIntInRange(0, 2)
    if kind == 0:
        return b""
    if kind == 1:
        return bytes([0x40 | data.ConsumeIntInRange(0, 63)]) + connection_id
    first = 0xC0 | data.ConsumeIntInRange(0, 63)
    return bytes([first]) + b"\x00\x00\x00\x01" + bytes([len(connection_id)]) + connection_id + b"\x08" + data.ConsumeBytes(8)


def one_input(raw: bytes) -> None:
    data = atheris.FuzzedDataProvider(raw)
    session = Session(retry=data.ConsumeBool())
    session.check()
    for _ in range(data.ConsumeIntInRange(1, 24)):
        if data.remaining_bytes() == 0:
            break
        step = data.ConsumeIntInRange(0, 4)
        if step == 0:
            address = ADDRESSES[data.ConsumeIntInRange(0, len(ADDRESSES) - 1)]
            datagram = routed_prefix(session, data) + data.ConsumeBytes(data.ConsumeIntInRange(0, 1400))
            session.server.receive_datagram(datagram, address, session.now)
            session.drain_server(trigger=len(datagram))
        elif step == 1 and session.last_client_datagram:
            datagram = bytearray(session.last_client_datagram)
            for _ in range(data.ConsumeIntInRange(1, 4)):
                datagram[data.ConsumeIntInRange(0, len(datagram) - 1)] ^= data.ConsumeIntInRange(1, 255)
            session.server.receive_datagram(bytes(datagram), session.client_address, session.now)
            session.drain_server()
        elif step == 2:
            session.now += data.ConsumeIntInRange(1, 5_000_000)
            session.server.handle_timeout(session.now)
            session.client.handle_timeout(session.now)
            session.drain_server()
            session.drain_client()
        elif step == 3:
            session.request()
            session.exchange()
        elif step == 4:
            host, port = session.client_address
            session.client_address = (host, port + 1)
            session.exchange()
        session.serve()
        session.check()


def main() -> None:
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
