"""In-memory QUIC pairs of the three stacks, for the HTTP/3 workloads: endpoints and the pump that joins them.

A pair is a client and a server of one stack (wirl's ``H3Connection``, or
aioquic's or qh3's ``QuicConnection`` with the ``H3Connection`` of their
HTTP/3 layer) joined datagram to datagram in memory, on a virtual clock in
microseconds. Every stack gets the same pump and the same endpoint shape, so
the Python glue costs the same on every side:

- ``send(now)``: the datagrams the endpoint has to send (a list of bytes);
- ``receive(datagram, now)``: one datagram in, then every event it produced
  handed to the endpoint's application (``on_*`` methods of the workload);
- ``timer()`` / ``fire(now)``: the next deadline (microseconds) and firing it.

The pump moves datagrams both ways, one round per millisecond of virtual
time; when neither side has anything to send, the clock jumps to the earliest
deadline. Nothing is lost or reordered. Each stack keeps its own defaults
(windows, congestion control, acknowledgement policy) except where a
workload says otherwise; every peer is restricted to TLS_AES_128_GCM_SHA256,
the one suite wirl implements, so the packet protection is the same cipher.
"""

from __future__ import annotations

import importlib
import ssl
from typing import Any, Callable, Optional

from . import certificates
from .peers import optional_import

import wirl

PEER_ADDRESS = ("192.0.2.1", 4433)
WIRL_PEER_ADDRESS = b"192.0.2.1:4433"
ALPN = "h3"
STEP = 1000  # microseconds of virtual time per pump round
START = 1_000_000
# Deadlines this close count as work still to do when a pair settles: above
# any stack's acknowledgement delay (25 ms by default), below its
# loss-detection and idle timers once everything is acknowledged.
SETTLE_HORIZON = 100_000

# The fixed random values every wirl connection is given (ClientHello and
# ServerHello randoms, the ephemeral key seed, the client's connection ID).
CLIENT_RANDOM = bytes(range(32))
CLIENT_SEED = bytes(range(32, 64))
SERVER_RANDOM = bytes(range(64, 96))
SERVER_SEED = bytes(range(96, 128))
CLIENT_CONNECTION_ID = bytes(range(8))


class Stalled(AssertionError):
    pass


class PeerModules:
    """The public modules of one Python stack (aioquic and qh3 share the shape of their API)."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.configuration = importlib.import_module(f"{name}.quic.configuration").QuicConfiguration
        self.quic_connection = importlib.import_module(f"{name}.quic.connection").QuicConnection
        self.h3_connection = importlib.import_module(f"{name}.h3.connection").H3Connection
        self.h3_events = importlib.import_module(f"{name}.h3.events")
        self.quic_events = importlib.import_module(f"{name}.quic.events")
        self.cipher_suite = importlib.import_module(f"{name}.tls").CipherSuite


def peer_modules(name: str) -> Optional[PeerModules]:
    if optional_import(f"{name}.quic.connection") is None:
        return None
    try:
        return PeerModules(name)
    except (ImportError, AttributeError):
        return None


def peer_configurations(modules: PeerModules, verify: bool, fields: Optional[dict] = None,
                        chain: Optional[certificates.Chain] = None):
    """A client and a server configuration, made once per variant (as a real application does).

    With `chain` (one with an intermediate), the client reads its anchor with
    load_verify_locations(cafile=...), as an application given a CA file does."""
    chain = chain or certificates.chain()
    suite = modules.cipher_suite.AES_128_GCM_SHA256 if hasattr(modules.cipher_suite, "AES_128_GCM_SHA256") \
        else modules.cipher_suite.TLS_AES_128_GCM_SHA256
    client = modules.configuration(is_client=True, alpn_protocols=[ALPN])
    client.server_name = certificates.AUTHORITY
    client.cipher_suites = [suite]
    if verify and chain.ca_pem_path:
        client.load_verify_locations(cafile=chain.ca_pem_path)
    elif verify:
        client.cadata = chain.ca_pem
    else:
        client.verify_mode = ssl.CERT_NONE
    server = modules.configuration(is_client=False, alpn_protocols=[ALPN])
    server.cipher_suites = [suite]
    server.load_cert_chain(chain.chain_pem_path, chain.key_pem_path)
    for configuration in (client, server):
        configuration.idle_timeout = 3600.0
        if modules.name == "qh3":
            # qh3's HTTP/3 layer announces HTTP datagrams in its SETTINGS,
            # and a qh3 client closes the connection (H3_SETTINGS_ERROR)
            # unless the server's transport parameters allow DATAGRAM frames.
            configuration.max_datagram_frame_size = 65536
        for name, value in (fields or {}).items():
            setattr(configuration, name, value)
    return client, server


def wirl_connections(client_transport: Optional[dict] = None, server_transport: Optional[dict] = None,
                     chain: Optional[certificates.Chain] = None, trust: Optional["wirl.TrustStore"] = None):
    """A wirl client and server with the fixed random values; the client pins the server's leaf, or with
    `trust` verifies the server's chain against it (for the name the certificates are issued to)."""
    chain = chain or certificates.chain()
    verification = {"trust": trust} if trust is not None else {"server_certificate": chain.leaf_der}
    client = wirl.H3Connection(
        wirl.CLIENT, server_name=certificates.AUTHORITY.encode(), **verification,
        random=CLIENT_RANDOM, ephemeral_seed=CLIENT_SEED, connection_id=CLIENT_CONNECTION_ID,
        transport_params=client_transport)
    server = wirl.H3Connection(
        wirl.SERVER, credentials={"certificates": list(chain.chain_der), "private_key_scalar": chain.leaf_scalar},
        random=SERVER_RANDOM, ephemeral_seed=SERVER_SEED, transport_params=server_transport)
    return client, server


# -- endpoints -----------------------------------------------------------------------


class WirlEndpoint:
    """A wirl H3Connection; `app` gets its events."""

    def __init__(self, connection, app: "App") -> None:
        self.connection = connection
        self.app = app
        app.attach_wirl(connection)
        self._next_event = connection.next_event
        self._receive = connection.receive_datagram
        self._need_data = wirl.NEED_DATA
        self._closed = wirl.CONNECTION_CLOSED
        self._dispatch = app.wirl_dispatch()

    def send(self, now: int) -> list:
        return self.connection.data_to_send()

    def receive(self, datagram: bytes, now: int) -> None:
        self._receive(datagram, now, WIRL_PEER_ADDRESS)
        self.receive_events()

    def timer(self) -> Optional[int]:
        return self.connection.next_timeout()

    def fire(self, now: int) -> None:
        self.connection.handle_timeout(now)
        self.receive_events()

    def receive_events(self) -> None:
        next_event, need_data, dispatch = self._next_event, self._need_data, self._dispatch
        while (event := next_event()) is not need_data:
            if event is self._closed:
                raise AssertionError(f"wirl connection closed: {self.connection.close_info()!r}")
            handler = dispatch.get(type(event))
            if handler is not None:
                handler(event)


class PeerEndpoint:
    """An aioquic or qh3 QuicConnection (with its HTTP/3 layer unless `http3` is false).

    A server is created from the first datagram it receives, as an
    application's server does.
    """

    def __init__(self, modules: PeerModules, configuration, app: "App", is_client: bool, http3: bool = True) -> None:
        self.modules = modules
        self.configuration = configuration
        self.app = app
        self.http3 = http3
        self.quic = None
        self.h3 = None
        self._connected = not is_client
        self._quic_dispatch = app.quic_dispatch(modules)
        self._h3_dispatch = app.h3_dispatch(modules)
        if is_client:
            self._create(modules.quic_connection(configuration=configuration))

    def _create(self, quic) -> None:
        self.quic = quic
        if self.http3:
            self.h3 = self.modules.h3_connection(quic)
        self.app.attach_peer(quic, self.h3)

    def send(self, now: int) -> list:
        quic = self.quic
        if quic is None:
            return []
        seconds = now / 1e6
        if not self._connected:
            self._connected = True
            quic.connect(PEER_ADDRESS, now=seconds)
        return [data for data, _ in quic.datagrams_to_send(now=seconds)]

    def receive(self, datagram: bytes, now: int) -> None:
        if self.quic is None:
            # The header's destination connection ID is the original one:
            # the first byte, the version, then its length and bytes.
            length = datagram[5]
            self._create(self.modules.quic_connection(
                configuration=self.configuration, original_destination_connection_id=datagram[6:6 + length]))
        self.quic.receive_datagram(datagram, PEER_ADDRESS, now=now / 1e6)
        self.receive_events()

    def receive_events(self) -> None:
        next_event, quic_dispatch, h3_dispatch, h3 = self.quic.next_event, self._quic_dispatch, self._h3_dispatch, self.h3
        while (event := next_event()) is not None:
            handler = quic_dispatch.get(type(event))
            if handler is not None:
                handler(event)
            if h3 is not None:
                for h3_event in h3.handle_event(event):
                    handler = h3_dispatch.get(type(h3_event))
                    if handler is not None:
                        handler(h3_event)

    def timer(self) -> Optional[int]:
        if self.quic is None:
            return None
        deadline = self.quic.get_timer()
        return None if deadline is None else int(deadline * 1e6)

    def fire(self, now: int) -> None:
        self.quic.handle_timer(now / 1e6)
        self.receive_events()


class App:
    """What a workload does with one endpoint's events. Subclasses fill the dispatch tables."""

    def attach_wirl(self, connection) -> None:
        self.connection = connection

    def attach_peer(self, quic, h3) -> None:
        self.quic = quic
        self.h3 = h3

    def wirl_dispatch(self) -> dict:
        return {}

    def quic_dispatch(self, modules: PeerModules) -> dict:
        return {}

    def h3_dispatch(self, modules: PeerModules) -> dict:
        return {}


# -- the pump ------------------------------------------------------------------------


class Pair:
    """A client endpoint and a server endpoint joined in memory; `now` is the virtual clock (microseconds)."""

    def __init__(self, client, server, now: int = START) -> None:
        self.client = client
        self.server = server
        self.now = now

    def exchange(self) -> bool:
        """One round: everything the client has goes to the server, then the reverse. True if anything moved."""
        now = self.now
        client, server = self.client, self.server
        moved = False
        for datagram in client.send(now):
            server.receive(datagram, now)
            moved = True
        for datagram in server.send(now):
            client.receive(datagram, now)
            moved = True
        return moved

    def quiesce(self) -> None:
        """Rounds at a fixed clock until neither side has anything to send (timers do not fire)."""
        for _ in range(1000):
            if not self.exchange():
                return
        raise Stalled("datagrams still moving after 1000 rounds at one instant")

    def settle(self, horizon: int = SETTLE_HORIZON, limit: int = 100_000) -> None:
        """Rounds until the pair is idle: nothing to send, and no deadline within `horizon` (delayed
        acknowledgements and the credit they release have gone out; loss-detection and idle timers remain)."""
        client, server = self.client, self.server
        for _ in range(limit):
            if self.exchange():
                self.now += STEP
                continue
            timers = [t for t in (client.timer(), server.timer()) if t is not None]
            if not timers or min(timers) > self.now + horizon:
                return
            self.now = max(self.now + STEP, min(timers))
            for endpoint in (client, server):
                deadline = endpoint.timer()
                if deadline is not None and deadline <= self.now:
                    endpoint.fire(self.now)
        raise Stalled(f"not idle after {limit} rounds")

    def run(self, until: Callable[[], bool], limit: int = 1_000_000) -> None:
        """Rounds until `until()` holds, the clock moving one step a round and jumping to timers when idle."""
        client, server = self.client, self.server
        for _ in range(limit):
            moved = self.exchange()
            if until():
                return
            if moved:
                self.now += STEP
                continue
            timers = [t for t in (client.timer(), server.timer()) if t is not None]
            if not timers:
                raise Stalled("nothing moves and the condition does not hold")
            self.now = max(self.now + STEP, min(timers))
            for endpoint in (client, server):
                deadline = endpoint.timer()
                if deadline is not None and deadline <= self.now:
                    endpoint.fire(self.now)
        raise Stalled(f"no end after {limit} rounds")


def stacks() -> dict[str, Any]:
    """The stacks present here: "wirl" always, "aioquic" and "qh3" when installed."""
    found: dict[str, Any] = {"wirl": None}
    for name in ("aioquic", "qh3"):
        modules = peer_modules(name)
        if modules is not None:
            found[name] = modules
    return found
