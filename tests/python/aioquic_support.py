"""aioquic as a black-box QUIC peer: its client and server set up for our
test certificates, and a connection that a server creates from the first
datagram it receives and that gathers its events and what arrives on each
stream. AioquicEndpoint puts it behind the clock loop of quic_support;
other wirings (the addressed network of quic_paths_support) adapt
AioquicPeer to theirs.

Import it after `pytest.importorskip("aioquic")`."""

import ssl

from aioquic.buffer import Buffer
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from aioquic.quic.events import StreamDataReceived
from aioquic.quic.packet import pull_quic_header

# Where the loop's aioquic endpoint believes its peer is.
PEER_ADDRESS = ("192.0.2.1", 4433)


def client_configuration(alpn_protocols):
    """A client configuration. Our test certificates are self-signed: the
    client checks the handshake signature but not the chain."""
    configuration = QuicConfiguration(is_client=True, alpn_protocols=alpn_protocols)
    configuration.verify_mode = ssl.CERT_NONE
    return configuration


def server_configuration(certificate, tmp_path, alpn_protocols):
    """A server configuration with `certificate` (a make_certificate()
    tuple), whose files go to `tmp_path`."""
    _, pem, key_pem, _ = certificate
    (tmp_path / "cert.pem").write_bytes(pem)
    (tmp_path / "key.pem").write_bytes(key_pem)
    configuration = QuicConfiguration(is_client=False, alpn_protocols=alpn_protocols)
    configuration.load_cert_chain(str(tmp_path / "cert.pem"), str(tmp_path / "key.pem"))
    return configuration


class AioquicPeer:
    """An aioquic connection (None for a server before its first datagram,
    which creates it with `connection_arguments`), its events, the bytes
    received on each stream and the streams that ended."""

    def __init__(self, configuration, **connection_arguments):
        self.configuration = configuration
        self.arguments = connection_arguments
        self.connection = None
        self.events = []
        self.received = {}
        self.ended = set()

    @classmethod
    def client(cls, alpn_protocols, server_address, now=1.0):
        """A client whose first flight towards `server_address` is ready."""
        peer = cls(client_configuration(alpn_protocols))
        peer._create()
        peer.connection.connect(server_address, now=now)
        return peer

    @classmethod
    def server(cls, certificate, tmp_path, alpn_protocols):
        return cls(server_configuration(certificate, tmp_path, alpn_protocols))

    def datagrams(self, now):
        """The (data, address) pairs the connection wants to send now."""
        return [] if self.connection is None else self.connection.datagrams_to_send(now=now)

    def deliver(self, datagram, sender, now):
        if self.connection is None:
            header = pull_quic_header(Buffer(data=datagram), host_cid_length=8)
            self._create(original_destination_connection_id=header.destination_cid)
        self.connection.receive_datagram(datagram, sender, now=now)
        self._collect()

    def timer(self):
        return None if self.connection is None else self.connection.get_timer()

    def fire(self, now):
        self.connection.handle_timer(now)
        self._collect()

    def has(self, kind):
        return any(isinstance(event, kind) for event in self.events)

    def _create(self, **extra):
        self.connection = QuicConnection(configuration=self.configuration, **self.arguments, **extra)

    def _collect(self):
        while (event := self.connection.next_event()) is not None:
            self._on_event(event)

    def _on_event(self, event):
        self.events.append(event)
        if isinstance(event, StreamDataReceived):
            self.received[event.stream_id] = self.received.get(event.stream_id, b"") + event.data
            if event.end_stream:
                self.ended.add(event.stream_id)


class AioquicEndpoint(AioquicPeer):
    """An aioquic connection behind the loop's endpoint interface, its peer
    always at PEER_ADDRESS."""

    now = 0.0

    @classmethod
    def client(cls, alpn_protocols, now=1.0):
        return super().client(alpn_protocols, PEER_ADDRESS, now)

    def send(self):
        return [data for data, _ in self.datagrams(self.now)]

    def receive(self, datagram):
        self.deliver(datagram, PEER_ADDRESS, self.now)
