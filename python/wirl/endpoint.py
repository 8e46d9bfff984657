"""QuicEndpoint: many HTTP/3 connections behind one UDP socket.

An `H3Connection` is one QUIC connection and knows nothing of sockets. A
server (or a client that opens several connections from one socket) needs
something in front of them that looks at each datagram and decides which
connection it belongs to. That is this class. It is sans-I/O too: the caller
reads datagrams from its socket and hands them in with the sender's address
and the time, sends what `datagrams_to_send()` returns, and calls
`handle_timeout()` at `next_timeout()`.

What it does for its connections:

- Routing by Destination Connection ID. Every connection ID this endpoint
  hands out has the same length (`connection_id_length`), so the ID of a
  short-header packet is read at a fixed offset (RFC 9000 §5.2).
- New server connections from a client's first Initial, after the checks a
  server makes before it commits memory: version 1, a datagram of at least
  1200 bytes (RFC 9000 §14.1), a Destination Connection ID of at least 8
  bytes (§7.2). A connection whose first Initial does not authenticate is
  forgotten at once, so garbage that looks like an Initial costs nothing.
- Version Negotiation for long headers of unknown versions (§6), answered
  only to datagrams of at least 1200 bytes so that it cannot amplify.
- Retry (§8.1.2) when `retry=True`: the token is authenticated with a key
  derived from the endpoint's secret and binds the client address, the
  time and the connection IDs; a connection is created only when a valid
  token comes back, so nothing is kept for a client that never answers.
  NEW_TOKEN tokens from earlier connections validate the address as well
  (§8.1.3) and are sent to every client whose handshake is confirmed.
- Connection IDs: each server connection gets as many extra IDs as its peer
  allows (up to `active_connection_ids`), and a fresh one whenever the peer
  retires one, so a connection stays reachable when the peer changes IDs.
  Every ID's stateless reset token is derived from the secret and the ID.
- Stateless resets (§10.3) for short-header packets that match no
  connection, always shorter than the packet that caused them so that two
  endpoints cannot keep each other busy, and limited in rate.
- Timers: a heap of deadlines, one live entry per connection.
- Session tickets (`session_tickets=True`): sealed under the endpoint's
  ticket key, which every server connection of the endpoint shares, so a
  ticket from one connection resumes on another. Endpoints (worker
  processes) given the same `ticket_key` resume each other's tickets;
  `rotate_ticket_key()` replaces the key while tickets sealed under the one
  before stay valid. Each ticket carries 0-RTT data at most once among the
  endpoints of a process that share its key.

Times are microseconds on the caller's clock, as everywhere in wirl.
Addresses are whatever the socket reports (asyncio gives (host, port)
tuples) or bytes; datagrams to send come back with the address in the form
it was given.
"""

from __future__ import annotations

import hashlib
import heapq
import hmac
import itertools
import os
import struct
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

from . import _wirl
from ._wirl import H3Connection, ProtocolError
from .results import SessionTicket

if TYPE_CHECKING:  # the configuration dictionaries exist for type checkers only
    from ._wirl import _TlsCredentials, _TransportParameters

Address = Any  # a hashable socket address, or bytes

QUIC_V1 = 1
MIN_INITIAL_DATAGRAM = 1200  # RFC 9000 §14.1
MIN_ORIGINAL_DCID = 8  # RFC 9000 §7.2
MIN_STATELESS_RESET = 21  # RFC 9000 §10.3: 5 unpredictable bytes and the 16-byte token
_RESET_CANDIDATES = 4  # connections to one address that an unroutable datagram is offered to

_TOKEN_RETRY = 1
_TOKEN_NEW = 2
_TOKEN_MAC = 16
_TOKEN_HEAD = struct.Struct("!BQ")  # kind, issue time in microseconds


class _Route:
    """What the endpoint keeps for one connection."""

    __slots__ = ("connection", "address", "connection_ids", "original_id", "generation", "deadline",
                 "accepted", "ticket_sent", "confirmed", "is_client", "next_sequence", "session",
                 "peer_address", "peer_key", "failure")

    def __init__(self, connection: H3Connection, address: Address, is_client: bool) -> None:
        self.connection = connection
        self.address = address  # the address it was created for
        self.connection_ids: set[bytes] = set()  # every local ID that routes here
        # The client's own choice of Destination Connection ID for its first
        # Initials (and 0-RTT): it routes here for the connection's life, as
        # the client may repeat it until our first Initial reaches it.
        self.original_id: Optional[bytes] = None
        self.generation = -1
        self.deadline: Optional[int] = None
        self.accepted = False
        self.ticket_sent = False
        self.confirmed = False  # a server's handshake is confirmed (its NEW_TOKEN went)
        # The error that closed the connection while the endpoint fed it.
        self.failure: Optional[ProtocolError] = None
        self.is_client = is_client
        self.next_sequence = 1
        self.session: Optional[SavedSession] = None  # a client's first ticket, when it arrives
        # The address the peer last used and its key: nearly every datagram
        # in and out goes to or comes from it, so neither form is rebuilt
        # per datagram.
        self.peer_address: Address = address
        self.peer_key = _address_key(address)

    def key_of(self, address: Address) -> bytes:
        """The key of an address a datagram came from."""
        if address != self.peer_address:
            self.peer_address, self.peer_key = address, _address_key(address)
        return self.peer_key

    def address_of(self, key: bytes) -> Address:
        """The address to send a datagram tagged with `key` to."""
        if key != self.peer_key:
            self.peer_address, self.peer_key = _address_of_key(key), key
        return self.peer_address


class SavedSession:
    """What a client keeps of a connection to resume a later one (with 0-RTT).

    `ticket` is the server's `SessionTicket`, `received_at` the time it
    arrived (microseconds on the endpoint's clock: its age goes into the
    next ClientHello), `transport_params` the server's parameters, which
    bound what may be sent before the next handshake completes. The session
    resumes only a connection with the same `server_name` and a
    `server_certificate` pin of the certificate it was authenticated with.
    """

    __slots__ = ("ticket", "received_at", "transport_params")

    def __init__(self, ticket: SessionTicket, received_at: int, transport_params: Optional[bytes]) -> None:
        self.ticket = ticket
        self.received_at = received_at
        self.transport_params = transport_params

    @property
    def identity(self) -> bytes:
        """The ticket to offer (the PSK identity of the resuming ClientHello)."""
        return self.ticket.ticket

    @property
    def psk(self) -> bytes:
        """The 32-byte resumption PSK that goes with the ticket."""
        psk = self.ticket.psk
        assert psk is not None  # a session is saved only once its ticket's PSK is known
        return psk

    @property
    def server_name(self) -> Optional[bytes]:
        """The server name the session was established with (None: none sent)."""
        return self.ticket.server_name

    @property
    def server_leaf_hash(self) -> Optional[bytes]:
        """SHA-256 of the leaf certificate that authenticated the server."""
        return self.ticket.server_leaf_hash

    def obfuscated_age(self, now: int) -> int:
        """The ticket age a ClientHello at `now` carries (RFC 8446 §4.2.11.1)."""
        return ((now - self.received_at) // 1000 + self.ticket.age_add) % (1 << 32)

    def __repr__(self) -> str:
        return f"SavedSession(received_at={self.received_at}, ticket={self.ticket!r})"


def _address_key(address: Address) -> bytes:
    """The opaque byte string a connection sees for a socket address.

    A (host, port, ...) tuple becomes b"host|port" (only host and port are
    kept, which is all `sendto` needs); bytes are kept behind a zero byte, so
    the two forms never meet and `_address_of_key` reads each one back. Pure,
    so the endpoint stores nothing per address a flood could grow.
    """
    if isinstance(address, bytes):
        return b"\x00" + address
    host, port = address[0], address[1]
    return f"{host}|{port}".encode()


def _address_of_key(key: bytes) -> Address:
    """The address, in the form the socket gave it, behind an address key."""
    if key.startswith(b"\x00"):
        return key[1:]
    host, _, port = key.rpartition(b"|")
    return host.decode(), int(port)


class QuicEndpoint:
    """HTTP/3 connections sharing one UDP socket: routing, Retry, connection IDs, resets, timers."""

    def __init__(
        self,
        *,
        credentials: Optional[_TlsCredentials] = None,
        transport_params: Optional[_TransportParameters] = None,
        alpn: Optional[bytes] = None,
        retry: bool = False,
        secret: Optional[bytes] = None,
        connection_id_length: int = 8,
        active_connection_ids: int = 4,
        session_tickets: bool = False,
        ticket_lifetime: int = 24 * 3600,
        token_lifetime: int = 10_000_000,
        new_token_lifetime: int = 24 * 3600 * 1_000_000,
        max_connections: int = 10_000,
        max_half_open: int = 1_000,
        stateless_resets_per_second: int = 100,
        ticket_key: Optional[bytes] = None,
        **options: Any,
    ) -> None:
        if not 8 <= connection_id_length <= 20:
            raise ValueError("connection_id_length must be 8..20")
        if secret is None:
            secret = os.urandom(32)
        if not isinstance(secret, bytes) or len(secret) < 16:
            raise ValueError("secret must be at least 16 bytes")
        if transport_params is not None and "stateless_reset_token" in transport_params:
            raise ValueError("the endpoint derives every stateless_reset_token itself")
        if ticket_key is None:
            ticket_key = os.urandom(32)
        if not isinstance(ticket_key, bytes) or len(ticket_key) != 32:
            raise ValueError("ticket_key must be 32 bytes")
        # The key that seals new tickets, and the one before it (its tickets
        # still resume after a rotation).
        self._ticket_keys: Tuple[bytes, ...] = (ticket_key,)
        # Checked and built once: every connection the endpoint creates
        # shares the parsed key and chain (a handshake only signs).
        self._credentials = None if credentials is None else _wirl._server_credentials(credentials)
        self._transport_params: _TransportParameters = {**(transport_params or {})}
        self._alpn = alpn
        self._retry = retry
        self._cid_length = connection_id_length
        self._active_ids = max(1, active_connection_ids)
        self._session_tickets = session_tickets
        self._ticket_lifetime = ticket_lifetime
        self._token_lifetime = token_lifetime
        self._new_token_lifetime = new_token_lifetime
        self._max_connections = max_connections
        self._max_half_open = max_half_open
        self._half_open = 0  # server connections whose handshake is not confirmed
        self._options = options
        # Separate keys for separate uses of the one secret.
        self._token_key = hmac.new(secret, b"wirl token key", hashlib.sha256).digest()
        self._reset_key = hmac.new(secret, b"wirl reset key", hashlib.sha256).digest()

        self._routes: Dict[bytes, _Route] = {}  # local connection ID -> route
        self._all: Dict[int, _Route] = {}  # id(connection) -> route
        self._by_address: Dict[bytes, List[_Route]] = {}  # creation address key -> its connections
        self._dirty: Dict[int, _Route] = {}  # touched since the last drain, in order
        self._accepted: Dict[int, H3Connection] = {}  # not yet taken by accept(), in order
        self._heap: List[Tuple[int, int, _Route]] = []
        self._order = itertools.count()
        self._stateless_resets_per_second = stateless_resets_per_second
        self._reset_budget = float(stateless_resets_per_second)
        self._reset_clock: Optional[int] = None
        self._out: List[Tuple[bytes, Address]] = []  # stateless replies (VN, Retry, resets)
        self._now = 0  # the latest time the caller gave

    # -- what the application sees -------------------------------------------------

    @property
    def connections(self) -> List[H3Connection]:
        """The live connections, servers' and clients'."""
        return [route.connection for route in self._all.values()]

    def accept(self) -> List[H3Connection]:
        """Server connections whose first Initial authenticated since the last call."""
        accepted, self._accepted = self._accepted, {}
        return list(accepted.values())

    def address_of(self, connection: H3Connection) -> Optional[Address]:
        """Where the connection currently sends (it moves when the peer migrates)."""
        route = self._all.get(id(connection))
        if route is None:
            return None
        key = connection._endpoint_peer_address()
        if key is None:
            return route.address
        return _address_of_key(key)

    def failure(self, connection: H3Connection) -> Optional[ProtocolError]:
        """The error that closed `connection` while the endpoint fed it a
        datagram (a refused certificate, a peer's protocol violation), or
        None; kept while the endpoint still routes the connection."""
        route = self._all.get(id(connection))
        return None if route is None else route.failure

    def rotate_ticket_key(self, ticket_key: Optional[bytes] = None) -> None:
        """Seal new session tickets under `ticket_key` (random when None).

        Tickets sealed under the key in use until now still resume; those of
        the key before it no longer do. Endpoints sharing a key rotate it
        together: give each the same new key.
        """
        if ticket_key is None:
            ticket_key = os.urandom(32)
        if not isinstance(ticket_key, bytes) or len(ticket_key) != 32:
            raise ValueError("ticket_key must be 32 bytes")
        self._ticket_keys = (ticket_key, self._ticket_keys[0])

    def saved_session(self, connection: H3Connection) -> Optional[SavedSession]:
        """The session a client connection of this endpoint can be resumed from, once a ticket came."""
        route = self._all.get(id(connection))
        return None if route is None else route.session

    def connect(self, peer_address: Address, now: int, session: Optional[SavedSession] = None,
                early_data: bool = True, **options: Any) -> H3Connection:
        """Open a client connection to `peer_address` that shares this endpoint's socket.

        `options` are `H3Connection` keywords (server_name, server_certificate,
        validation_token, ...). With `session` (from `saved_session()` of an
        earlier connection) the handshake resumes it, and with `early_data`
        requests sent before the handshake completes leave in 0-RTT when the
        ticket allows it. The connection's first flight is ready in
        `datagrams_to_send()`.
        """
        if "connection_id" in options:
            raise ValueError("the endpoint chooses the connection_id of its connections")
        self._now = max(self._now, now)
        if session is not None:
            allows_early_data = bool(session.ticket.max_early_data_size)
            options.update(resumption=session, obfuscated_ticket_age=session.obfuscated_age(now),
                           early_data=early_data and allows_early_data)
            if session.transport_params is not None and early_data and allows_early_data:
                options["remembered_transport_params"] = session.transport_params
        connection_id = self._new_connection_id()
        connection = _wirl.H3Connection(_wirl.CLIENT, connection_id=connection_id, **options)
        route = _Route(connection, peer_address, is_client=True)
        self._add(route, connection_id)
        connection.handle_timeout(now)  # the first flight is timed from now
        self._touch(route)
        return connection

    # -- datagrams in ---------------------------------------------------------------

    def receive_datagram(self, data: bytes, peer_address: Address, now: int) -> None:
        """Route one received UDP datagram, creating or answering as needed."""
        self._now = max(self._now, now)
        if not data:
            return
        first = data[0]
        if not first & 0x80:
            self._receive_short(data, peer_address, now)
            return
        try:
            header = _wirl.parse_datagram_header(data)
        except _wirl.RemoteProtocolError:
            return  # not QUIC
        route = self._routes.get(header.destination_connection_id)
        if route is not None:
            self._deliver(route, data, peer_address, now)
            return
        if header.version == 0:
            return  # a Version Negotiation for a connection we no longer have
        if header.version != QUIC_V1:
            self._negotiate_version(data, header, peer_address)
            return
        if header.is_initial:
            self._receive_new_initial(data, header, peer_address, now)
        # Other long headers (0-RTT or Handshake ahead of their Initial, or
        # for a connection that is gone) are dropped.

    def _receive_short(self, data: bytes, peer_address: Address, now: int) -> None:
        if not data[0] & 0x40:
            return  # the fixed bit must be set (RFC 9000 §17.3)
        connection_id = data[1:1 + self._cid_length]
        route = self._routes.get(connection_id)
        if route is not None:
            self._deliver(route, data, peer_address, now)
            return
        if self._maybe_stateless_reset(data, peer_address, now):
            return
        self._stateless_reset(data, connection_id, peer_address, now)

    def _maybe_stateless_reset(self, data: bytes, peer_address: Address, now: int) -> bool:
        """Whether the unroutable datagram was a stateless reset for one of ours.

        A reset carries no connection ID we issued (RFC 9000 §10.3), so it
        cannot be routed; only the connection knows its peer's reset tokens.
        The datagram goes to the few connections opened to the address it
        came from, and each compares its last 16 bytes with those tokens.
        """
        if len(data) < MIN_STATELESS_RESET:
            return False
        candidates = self._by_address.get(_address_key(peer_address))
        if not candidates:
            return False
        for route in list(candidates)[:_RESET_CANDIDATES]:
            self._deliver(route, data, peer_address, now)
            if route.connection.is_closed():
                return True
        return False

    def _deliver(self, route: _Route, data: bytes, peer_address: Address, now: int) -> None:
        connection = route.connection
        if connection.is_closed():
            return
        try:
            connection.receive_datagram(data, now, route.key_of(peer_address))
        except _wirl.ProtocolError as error:
            # The connection closed itself; its close leaves with the next
            # drain, and the error stays for failure().
            route.failure = error
        self._touch(route)
        self._after(route)

    def _receive_new_initial(self, data: bytes, header: Any, peer_address: Address, now: int) -> None:
        if self._credentials is None or len(data) < MIN_INITIAL_DATAGRAM:
            return
        if len(header.destination_connection_id) < MIN_ORIGINAL_DCID:
            return
        if len(self._all) >= self._max_connections:
            return  # full: the client's Initial is dropped and it will try again
        key = _address_key(peer_address)
        original_dcid = None
        validated = False
        server_connection_id = None
        if header.token:
            opened = self._open_token(header.token, key, now)
            if opened is not None:
                kind, original, retry_source = opened
                if kind == _TOKEN_RETRY:
                    if retry_source != header.destination_connection_id:
                        return
                    original_dcid, server_connection_id = original, retry_source
                validated = True
            elif self._retry and self._looks_like_retry_token(header.token):
                # An invalid Retry token: the client cannot have got it from
                # us, or not for this address or not recently (RFC 9000
                # §8.1.3). Dropped; a new Retry would let a spoofer loop.
                return
        if not validated and (self._retry or self._half_open >= self._max_half_open):
            # Under a flood of Initials a server proves addresses before it
            # commits state, as if retry were on (RFC 9000 §8.1.2).
            self._send_retry(header, peer_address, key, now)
            return
        if server_connection_id is None:
            server_connection_id = self._new_connection_id()
        params: _TransportParameters = {**self._transport_params}
        params["stateless_reset_token"] = self._reset_token(server_connection_id)
        connection = _wirl.H3Connection(
            _wirl.SERVER, credentials=self._credentials, transport_params=params, alpn=self._alpn,
            ticket_key=self._ticket_keys, **self._options)
        connection._set_endpoint_context(server_connection_id, original_dcid, validated)
        try:
            connection.receive_datagram(data, now, _address_key(peer_address))
        except _wirl.ProtocolError:
            pass
        if not connection._endpoint_ready():
            return  # the Initial did not authenticate: keep nothing
        route = _Route(connection, peer_address, is_client=False)
        self._half_open += 1
        self._add(route, server_connection_id)
        if original_dcid is None:
            route.original_id = header.destination_connection_id
            self._add_id(route, route.original_id)
        self._touch(route)
        self._after(route)

    # -- stateless replies ----------------------------------------------------------

    def _negotiate_version(self, data: bytes, header: Any, peer_address: Address) -> None:
        if len(data) < MIN_INITIAL_DATAGRAM:
            return
        reply = _wirl._build_version_negotiation(header.destination_connection_id,
                                                 header.source_connection_id)
        self._out.append((reply, peer_address))

    def _send_retry(self, header: Any, peer_address: Address, key: bytes, now: int) -> None:
        retry_source = self._new_connection_id()
        token = self._seal_token(_TOKEN_RETRY, now, key, header.destination_connection_id, retry_source)
        packet = _wirl._build_retry(header.destination_connection_id, header.source_connection_id,
                                    retry_source, token)
        self._out.append((packet, peer_address))

    def _stateless_reset(self, data: bytes, connection_id: bytes, peer_address: Address, now: int) -> None:
        # A reset must be shorter than what caused it, so that two endpoints
        # that have both lost state cannot answer each other for ever
        # (RFC 9000 §10.3.3), and at least 21 bytes; a packet too short to
        # answer that way is dropped.
        size = min(len(data) - 1, 43)
        if size < MIN_STATELESS_RESET or len(connection_id) < self._cid_length:
            return
        if not self._take_reset_budget(now):
            return
        head = bytearray(os.urandom(size - 16))
        head[0] = 0x40 | (head[0] & 0x3F)  # looks like a short header
        self._out.append((bytes(head) + self._reset_token(connection_id), peer_address))

    def _take_reset_budget(self, now: int) -> bool:
        rate = self._stateless_resets_per_second
        if self._reset_clock is not None and now > self._reset_clock:
            self._reset_budget = min(float(rate), self._reset_budget + (now - self._reset_clock) * rate / 1e6)
        self._reset_clock = now if self._reset_clock is None else max(now, self._reset_clock)
        if self._reset_budget < 1.0:
            return False
        self._reset_budget -= 1.0
        return True

    # -- tokens and derived secrets --------------------------------------------------

    def _reset_token(self, connection_id: bytes) -> bytes:
        return hmac.new(self._reset_key, connection_id, hashlib.sha256).digest()[:16]

    def _seal_token(self, kind: int, now: int, key: bytes, original: bytes = b"", retry_source: bytes = b"") -> bytes:
        body = _TOKEN_HEAD.pack(kind, now) + bytes([len(original)]) + original + bytes([len(retry_source)]) + retry_source
        mac = hmac.new(self._token_key, body + key, hashlib.sha256).digest()[:_TOKEN_MAC]
        return body + mac

    def _looks_like_retry_token(self, token: bytes) -> bool:
        return len(token) > _TOKEN_HEAD.size and token[0] == _TOKEN_RETRY

    def _open_token(self, token: bytes, key: bytes, now: int) -> Optional[Tuple[int, bytes, bytes]]:
        """The token's kind and connection IDs when it is ours, for this address, and fresh."""
        if len(token) < _TOKEN_HEAD.size + 2 + _TOKEN_MAC:
            return None
        body, mac = token[:-_TOKEN_MAC], token[-_TOKEN_MAC:]
        expected = hmac.new(self._token_key, body + key, hashlib.sha256).digest()[:_TOKEN_MAC]
        if not hmac.compare_digest(mac, expected):
            return None
        kind, issued = _TOKEN_HEAD.unpack_from(body)
        rest = body[_TOKEN_HEAD.size:]
        original = rest[1:1 + rest[0]]
        rest = rest[1 + rest[0]:]
        if not rest or len(rest) != 1 + rest[0]:
            return None
        retry_source = rest[1:]
        lifetime = self._token_lifetime if kind == _TOKEN_RETRY else self._new_token_lifetime
        if kind not in (_TOKEN_RETRY, _TOKEN_NEW) or not issued <= now <= issued + lifetime:
            return None
        if kind == _TOKEN_RETRY and len(original) < MIN_ORIGINAL_DCID:
            return None
        return kind, original, retry_source

    def _new_connection_id(self) -> bytes:
        while True:
            connection_id = os.urandom(self._cid_length)
            if connection_id not in self._routes:
                return connection_id

    # -- connection bookkeeping ------------------------------------------------------

    def _add(self, route: _Route, connection_id: bytes) -> None:
        self._all[id(route.connection)] = route
        self._by_address.setdefault(_address_key(route.address), []).append(route)
        self._add_id(route, connection_id)

    def _add_id(self, route: _Route, connection_id: bytes) -> None:
        route.connection_ids.add(connection_id)
        self._routes[connection_id] = route

    def _touch(self, route: _Route) -> None:
        self._dirty[id(route.connection)] = route

    def _after(self, route: _Route) -> None:
        """Bookkeeping after the connection did work: acceptance, IDs, tickets."""
        connection = route.connection
        if connection.is_closed():
            return
        if not route.is_client and not route.accepted and connection._endpoint_ready():
            route.accepted = True
            self._accepted[id(connection)] = connection
            # The server's SETTINGS leave with its first flight rather than
            # with the first response: peers wait for them to use QPACK's
            # dynamic table and extensions.
            try:
                connection.initiate_connection()
            except _wirl.ProtocolError:
                pass
        if route.is_client and route.session is None:
            # Tickets usually follow the handshake at once; look until the
            # first one is in (an empty list costs next to nothing).
            tickets = connection.session_tickets()
            if tickets and tickets[-1].psk is not None:
                route.session = SavedSession(tickets[-1], self._now, connection.peer_transport_params())
        generation = connection._endpoint_connection_id_generation()
        if generation != route.generation:
            self._refresh_connection_ids(route)
            route.generation = connection._endpoint_connection_id_generation()
        if not route.is_client and (self._session_tickets and not route.ticket_sent or not route.confirmed):
            self._after_confirmation(route)

    def _refresh_connection_ids(self, route: _Route) -> None:
        """Drop the routes of retired IDs; issue new ones up to what the peer allows.

        The connection refuses an ID beyond the peer's active_connection_id_limit
        (RFC 9000 §5.1.1), which is how the endpoint learns that limit.
        """
        connection = route.connection
        try:
            active = {entry.connection_id for entry in connection.local_connection_ids()}
        except _wirl.ProtocolError:
            return  # no QUIC connection yet
        for connection_id in list(route.connection_ids):
            if connection_id not in active and connection_id != route.original_id:
                route.connection_ids.discard(connection_id)
                self._routes.pop(connection_id, None)
        while len(active) < self._active_ids:
            connection_id = self._new_connection_id()
            try:
                connection._endpoint_issue_connection_id(route.next_sequence, connection_id,
                                                         self._reset_token(connection_id))
            except (ValueError, _wirl.ProtocolError):
                return
            route.next_sequence += 1
            active.add(connection_id)
            self._add_id(route, connection_id)

    def _after_confirmation(self, route: _Route) -> None:
        connection = route.connection
        try:
            if not route.confirmed:
                # Refused until the handshake is confirmed, which is how the
                # endpoint learns that it is.
                key = connection._endpoint_peer_address() or _address_key(route.address)
                connection.send_new_token(self._seal_token(_TOKEN_NEW, self._now, key))
                route.confirmed = True
                self._half_open -= 1
            if self._session_tickets and not route.ticket_sent:
                connection.send_session_ticket(os.urandom(32), lifetime=self._ticket_lifetime,
                                               age_add=struct.unpack("!I", os.urandom(4))[0],
                                               max_early_data_size=0xFFFFFFFF)
                route.ticket_sent = True
        except _wirl.LocalProtocolError:
            pass  # not confirmed yet: tried again after the next datagram or timer

    def _forget(self, route: _Route) -> None:
        # A connection that closed before the application took it is not
        # handed out any more (nor kept alive by the endpoint).
        self._accepted.pop(id(route.connection), None)
        if id(route.connection) in self._all and not route.is_client and not route.confirmed:
            self._half_open -= 1
        self._all.pop(id(route.connection), None)
        key = _address_key(route.address)
        same = self._by_address.get(key)
        if same is not None:
            same.remove(route)
            if not same:
                del self._by_address[key]
        self._dirty.pop(id(route.connection), None)
        for connection_id in route.connection_ids:
            if self._routes.get(connection_id) is route:
                del self._routes[connection_id]
        route.connection_ids.clear()
        route.deadline = None

    # -- datagrams out and timers ----------------------------------------------------

    def datagrams_to_send(self, *connections: Any) -> List[Tuple[bytes, Address]]:
        """Every datagram ready to leave, with its destination.

        Drains the connections the endpoint worked on since the last call
        (received, timed out, created) and the `connections` given: pass a
        connection the application sent on outside `receive_datagram` and
        `handle_timeout`, for example a response written later. Connections
        that closed are forgotten once their last datagrams are out.
        """
        out, self._out = self._out, []
        for connection in connections:
            route = self._all.get(id(connection))
            if route is not None:
                self._dirty[id(connection)] = route
        dirty, self._dirty = self._dirty, {}
        for route in dirty.values():
            connection = route.connection
            for datagram in connection.data_to_send_with_addresses():
                key = datagram.peer_address
                out.append((datagram.data, route.address if key is None else route.address_of(key)))
            if connection.is_closed():
                self._forget(route)
                continue
            self._schedule(route)
        return out

    def _schedule(self, route: _Route) -> None:
        deadline = route.connection.next_timeout()
        if deadline != route.deadline:
            route.deadline = deadline
            if deadline is not None:
                heapq.heappush(self._heap, (deadline, next(self._order), route))

    def next_timeout(self) -> Optional[int]:
        """The earliest deadline of any connection, in microseconds, or None."""
        heap = self._heap
        while heap:
            deadline, _, route = heap[0]
            if route.deadline == deadline and id(route.connection) in self._all:
                return deadline
            heapq.heappop(heap)  # stale: the connection moved its deadline or is gone
        return None

    def handle_timeout(self, now: int) -> None:
        """Fire every connection whose deadline is at or before `now`."""
        self._now = max(self._now, now)
        heap = self._heap
        while heap and heap[0][0] <= now:
            deadline, _, route = heapq.heappop(heap)
            if route.deadline != deadline or id(route.connection) not in self._all:
                continue
            route.deadline = None
            connection = route.connection
            try:
                connection.handle_timeout(now)
            except _wirl.ProtocolError:
                pass
            self._touch(route)
            self._after(route)

