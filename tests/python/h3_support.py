"""HTTP/3 endpoints of three stacks behind one interface, the server
application every interop story uses, and a pump that joins a client and a
server datagram to datagram in memory on a virtual clock.

The stacks are wirl's `H3Connection` and two independent Python stacks,
aioquic and qh3, driven as black boxes through their public API (a QUIC
connection fed datagrams, with its HTTP/3 layer on top). Each endpoint does
the same things whichever stack it wraps (send a request with a body and
trailers, answer one with interim responses, a body and trailers, reset a
stream, announce GOAWAY) and records what it received per stream in one
neutral form, `Message`, so a test tells one story and checks it for every
(client, server) pair. What an endpoint sent is kept too (`sent`), and
`Pair.check_exchange` compares each side's sending with the other side's
receiving.
"""

from __future__ import annotations

import collections
import functools
import hashlib
import struct

import wirl

ALPN = "h3"
AUTHORITY = b"localhost"
PEER_ADDRESS = ("192.0.2.1", 4433)  # what the Python stacks are told
WIRL_PEER_ADDRESS = b"192.0.2.1:4433"  # wirl takes an opaque bytes key

# HTTP/3 error codes used by the stories (RFC 9114 §8.1).
H3_NO_ERROR = 0x100
H3_INTERNAL_ERROR = 0x102
H3_REQUEST_REJECTED = 0x10B
H3_REQUEST_CANCELLED = 0x10C

# SETTINGS identifiers (RFC 9114 §7.2.4.1, RFC 9204 §5).
SETTINGS_QPACK_MAX_TABLE_CAPACITY = 0x01
SETTINGS_MAX_FIELD_SECTION_SIZE = 0x06
SETTINGS_QPACK_BLOCKED_STREAMS = 0x07

# How much body a wirl endpoint keeps queued on one QUIC stream ahead of
# what has left: the rest waits in the endpoint's outbox, so a 3 MB body is
# fed in as the transport drains it rather than handed over in one call.
WIRL_QUEUE_HIGH_WATER = 256 * 1024

# Transport parameters of the wirl endpoints: the idle timeout is longer
# than any story (in virtual time), and a server accepts more concurrent
# requests than the defaults so that 100 requests are in flight at once.
WIRL_SERVER_TRANSPORT = {
    "max_idle_timeout": 60_000,
    "initial_max_streams_bidi": 128,
}
WIRL_CLIENT_TRANSPORT = {"max_idle_timeout": 60_000}


def wirl_has_http3_layer():
    """True once wirl's H3Connection speaks HTTP/3 (requests, responses and
    their events) rather than raw QUIC streams only."""
    return hasattr(wirl.H3Connection, "send_request")


@functools.lru_cache(maxsize=32)
def pattern(seed, size):
    """`size` bytes made of (seed, position) words, so that a piece of one
    body delivered on another stream, twice, or out of order shows."""
    words = struct.pack(">%dI" % (2 * ((size + 7) // 8)),
                        *[value for index in range((size + 7) // 8) for value in (seed, index)])
    return words[:size]


# -- what an endpoint received or sent ------------------------------------------------

Head = collections.namedtuple("Head", "status method path authority fields")
"""One received or sent field section, neutral: `status` (int) for a
response, `method`, `path` and `authority` (bytes) for a request, and the
regular `fields` as a list of (name, value) byte pairs in order, without
`host` (which one stack folds into :authority and another reports back)."""


def head_from_fields(fields):
    pseudo = {}
    regular = []
    for name, value in fields:
        name, value = bytes(name), bytes(value)
        if name.startswith(b":"):
            pseudo[name] = value
        elif name != b"host":
            regular.append((name, value))
    status = pseudo.get(b":status")
    return Head(int(status) if status is not None else None, pseudo.get(b":method"), pseudo.get(b":path"),
                pseudo.get(b":authority"), regular)


class Message:
    """What one endpoint received on one stream, in arrival order: interim
    heads, the head, the body, trailers, and how the stream ended (`ended`
    for a complete message, `reset` with the peer's code for an abandoned
    one). `stopped` holds the code of a STOP_SENDING from the peer where the
    stack reports one."""

    def __init__(self):
        self.interim = []
        self.head = None
        self.body = bytearray()
        self.data_events = 0
        self.trailers = None
        self.ended = False
        self.reset = None
        self.stopped = None

    @property
    def finished(self):
        return self.ended or self.reset is not None

    def __repr__(self):
        return (f"Message(interim={self.interim!r}, head={self.head!r}, body={len(self.body)} bytes, "
                f"trailers={self.trailers!r}, ended={self.ended}, reset={self.reset}, stopped={self.stopped})")


class Outgoing:
    """What an endpoint sent on one stream (the same neutral shape)."""

    def __init__(self, head, body=b"", trailers=None, interim=(), end=True):
        self.head = head
        self.body = bytes(body)
        self.trailers = list(trailers) if trailers else None
        self.interim = list(interim)
        self.end = end


def request_fields(method, path, fields):
    return [(b":method", method), (b":scheme", b"https"), (b":authority", AUTHORITY), (b":path", path), *fields]


# -- endpoints ------------------------------------------------------------------------


class Unsupported(Exception):
    """The stack has no public way to do what the story asks."""


class H3Endpoint:
    """The part every stack shares: the received-message record, the
    outbox of bodies, and the server application hook.

    Subclasses implement the datagram side (`send`, `receive`, `timer`,
    `fire`, with `now` set by the pump) and the primitives `_open_request`,
    `_send_head`, `_write`, `_finish`, `_room`, `cancel`, `goaway` and
    `peer_settings`.
    """

    stack = "?"
    send_refusal = ()  # exceptions a stack raises for a body it will not take
    stream_limit_refusal = ()  # what it raises for a request beyond the peer's stream limit

    def __init__(self, is_client, app=None):
        self.is_client = is_client
        self.app = app
        self.now = 0.0
        self.messages = collections.defaultdict(Message)
        self.sent = {}
        self.goaways = []
        self.anomalies = []
        self.answered = set()
        self.cancelled = set()
        self.body_at_cancel = {}
        self.send_errors = {}
        self.terminated = None
        self._outbox = {}
        self.ended_order = []  # stream ids in the order their messages ended
        self._served_up_to = 0  # how much of ended_order the application has seen

    # The story's verbs.

    def request(self, method, path, fields=(), body=b"", trailers=None, end=True):
        """Sends a request; returns its stream id. With end=False the
        message is left open after the body (an upload still going on)."""
        fields = [(bytes(name), bytes(value)) for name, value in fields]
        end_with_head = end and not body and not trailers
        stream_id = self._open_request(method, path, fields, end_with_head)
        self.sent[stream_id] = Outgoing(Head(None, method, path, AUTHORITY, fields), body, trailers, end=end)
        if not end_with_head:
            self._outbox[stream_id] = [memoryview(bytes(body)), trailers, end]
        return stream_id

    def respond(self, stream_id, status, fields=(), body=b"", trailers=None, interim=(), end=True):
        """Answers a request: interim heads (status, fields), the head, the
        body, and trailers; with end=False the message is left open."""
        fields = [(bytes(name), bytes(value)) for name, value in fields]
        interim = [(code, [(bytes(n), bytes(v)) for n, v in extra]) for code, extra in interim]
        for code, extra in interim:
            self._send_interim(stream_id, code, extra)
        end_with_head = end and not body and not trailers
        self._send_head(stream_id, status, fields, end_with_head)
        self.sent[stream_id] = Outgoing(Head(status, None, None, None, fields), body, trailers,
                                        [Head(code, None, None, None, extra) for code, extra in interim], end)
        if not end_with_head:
            self._outbox[stream_id] = [memoryview(bytes(body)), trailers, end]
        self.answered.add(stream_id)

    def cancel(self, stream_id, code=H3_REQUEST_CANCELLED):
        """Abandons a stream in both directions (RFC 9114 §4.1.1): what is
        left of our message is dropped and the peer is asked to stop. The
        body received so far is noted in `body_at_cancel`."""
        self.cancelled.add(stream_id)
        self.body_at_cancel[stream_id] = len(self.messages[stream_id].body)
        outgoing = self.sent.get(stream_id)
        sent_whole = outgoing is not None and outgoing.end and stream_id not in self._outbox
        self._forget_outbox(stream_id)
        self._cancel(stream_id, code, sent_whole)

    def queued(self, stream_id):
        """Body bytes this endpoint still means to send on a stream (its
        outbox and, where the stack tells, its transport queue)."""
        entry = self._outbox.get(stream_id)
        return (len(entry[0]) if entry else 0) + self._transport_queued(stream_id)

    def goaway(self):
        """A server's GOAWAY (RFC 9114 §5.2): requests it has not seen yet
        will not be processed."""
        raise NotImplementedError

    def refusal_after_goaway(self):
        """The exception a client raises for a new request once it has seen
        GOAWAY (RFC 9114 §5.2), or None if the stack does not refuse."""
        raise NotImplementedError

    def peer_settings(self):
        """The peer's SETTINGS as {identifier: value}, or None before they
        arrive."""
        raise NotImplementedError

    # The outbox: bodies leave as the stack has room for them.

    def _pump_outbox(self):
        for stream_id in list(self._outbox):
            entry = self._outbox[stream_id]
            body, trailers, end = entry
            room = self._room(stream_id)
            if room is None:  # the stream is gone (reset): nothing more to send
                del self._outbox[stream_id]
                continue
            try:
                if body and room > 0:
                    chunk, entry[0] = body[:room], body[room:]
                    last = not entry[0]
                    self._write(stream_id, bytes(chunk), last and end and not trailers)
                    body = entry[0]
                if not body:
                    del self._outbox[stream_id]
                    if trailers:
                        self._finish(stream_id, trailers)
            except self.send_refusal as error:
                # The stack refused the rest of a body it had accepted a part
                # of; noted for the test to judge, and the body is dropped.
                self.send_errors[stream_id] = f"{type(error).__name__}: {error}"
                self._outbox.pop(stream_id, None)

    def _room(self, stream_id):
        return 1 << 62

    def _forget_outbox(self, stream_id):
        self._outbox.pop(stream_id, None)

    # Recording what arrived (called by the stack adapters).

    def _on_head(self, stream_id, head, ended):
        message = self.messages[stream_id]
        if message.finished:
            self.anomalies.append(f"stream {stream_id}: head after the end: {head!r}")
        elif message.head is not None:
            self.anomalies.append(f"stream {stream_id}: a second head: {head!r}")
        elif head.status is not None and 100 <= head.status < 200:
            message.interim.append(head)
            return
        else:
            message.head = head
        if ended:
            message.ended = True
            self.ended_order.append(stream_id)

    def _on_data(self, stream_id, data):
        message = self.messages[stream_id]
        if not data:
            return
        if message.finished or message.head is None or message.trailers is not None:
            self.anomalies.append(f"stream {stream_id}: {len(data)} body bytes out of place")
        message.body += data
        message.data_events += 1

    def _on_trailers(self, stream_id, fields):
        message = self.messages[stream_id]
        if message.finished or message.head is None or message.trailers is not None:
            self.anomalies.append(f"stream {stream_id}: trailers out of place")
        message.trailers = [(bytes(n), bytes(v)) for n, v in fields]

    def _on_end(self, stream_id):
        message = self.messages[stream_id]
        if message.finished:
            self.anomalies.append(f"stream {stream_id}: a second end")
        message.ended = True
        self.ended_order.append(stream_id)

    def _on_reset(self, stream_id, code):
        message = self.messages[stream_id]
        if message.reset is not None:
            self.anomalies.append(f"stream {stream_id}: a second reset")
        message.reset = code

    def _on_stop(self, stream_id, code):
        self.messages[stream_id].stopped = code

    def _serve(self):
        """Runs the application on every request that has arrived whole."""
        if self.app is None or self.is_client:
            return
        ended = self.ended_order[self._served_up_to:]
        self._served_up_to = len(self.ended_order)
        for stream_id in ended:
            message = self.messages[stream_id]
            if stream_id in self.answered or stream_id in self.cancelled:
                continue
            if message.head is not None and message.ended:
                self.app(self, stream_id, message)
                self.answered.add(stream_id)


# -- the two Python stacks ---------------------------------------------------------


class PeerStack:
    """The modules of one black-box stack (aioquic and qh3 share the shape
    of their public API, with a few differences in event names)."""

    def __init__(self, name):
        import importlib

        self.name = name
        self.configuration = importlib.import_module(f"{name}.quic.configuration").QuicConfiguration
        self.quic_connection = importlib.import_module(f"{name}.quic.connection").QuicConnection
        self.h3_connection = importlib.import_module(f"{name}.h3.connection").H3Connection
        self.h3_events = importlib.import_module(f"{name}.h3.events")
        self.quic_events = importlib.import_module(f"{name}.quic.events")
        packet = importlib.import_module(f"{name}.quic.packet")
        self.pull_quic_header = packet.pull_quic_header
        self.buffer = importlib.import_module(f"{name}.buffer").Buffer if name == "aioquic" else packet.Buffer


@functools.lru_cache(maxsize=None)
def peer_stack(name):
    return PeerStack(name)


class PeerEndpoint(H3Endpoint):
    """An aioquic or qh3 QUIC connection with its HTTP/3 layer. A server
    is created from the first datagram it receives."""

    def __init__(self, name, is_client, certificates, tmp_path, app=None, configuration_fields=None):
        super().__init__(is_client, app)
        self.stack = name
        self.modules = peer_stack(name)
        # aioquic queues requests beyond the peer's limit; qh3 refuses them.
        self.stream_limit_refusal = (ValueError,) if name == "qh3" else ()
        configuration = self.modules.configuration(is_client=is_client, alpn_protocols=[ALPN])
        configuration.idle_timeout = 60.0
        if is_client:
            # Verification stays on: the server's leaf is issued by a test CA
            # that the client trusts, for the name it connects to.
            configuration.server_name = AUTHORITY.decode()
            configuration.cadata = certificates.ca_pem
        else:
            chain = tmp_path / f"{name}-chain.pem"
            key = tmp_path / f"{name}-key.pem"
            chain.write_bytes(b"".join(certificates.chain_pem))
            key.write_bytes(certificates.key_pem)
            configuration.load_cert_chain(str(chain), str(key))
        # Public configuration fields a story sets (receive windows, cipher
        # suites, a key log).
        for field, value in (configuration_fields or {}).items():
            setattr(configuration, field, value)
        self.configuration = configuration
        self.quic = None
        self.h3 = None
        self.handshake_done = False
        self.connected = not is_client
        if is_client:
            self._create(self.modules.quic_connection(configuration=configuration))

    def _create(self, quic):
        self.quic = quic
        self.h3 = self.modules.h3_connection(quic)

    # Datagrams.

    def send(self):
        if self.quic is None:
            return []
        if not self.connected:
            # A client connects when it is first asked to send, so its first
            # flight is dated by the pump's clock, not by the time it was made.
            self.connected = True
            self.quic.connect(PEER_ADDRESS, now=self.now)
        self._pump_outbox()
        return [data for data, _ in self.quic.datagrams_to_send(now=self.now)]

    def receive(self, datagram):
        if self.quic is None:
            try:
                header = self.modules.pull_quic_header(self.modules.buffer(data=datagram), host_cid_length=8)
            except ValueError:
                return  # a datagram damaged on the way: no connection starts from it
            self._create(self.modules.quic_connection(configuration=self.configuration,
                                                      original_destination_connection_id=header.destination_cid))
        self.quic.receive_datagram(datagram, PEER_ADDRESS, now=self.now)
        self._collect()

    def timer(self):
        return None if self.quic is None else self.quic.get_timer()

    def fire(self, now):
        self.quic.handle_timer(now)
        self._collect()

    # Events.

    def _collect(self):
        quic_events = self.modules.quic_events
        h3_events = self.modules.h3_events
        while (event := self.quic.next_event()) is not None:
            if isinstance(event, quic_events.HandshakeCompleted):
                self.handshake_done = True
            elif isinstance(event, quic_events.ConnectionTerminated):
                self.terminated = (event.error_code, event.reason_phrase)
            for h3_event in self.h3.handle_event(event):
                self._h3_event(h3_event, h3_events)
            # A stack may report a peer's reset only at the QUIC level.
            if isinstance(event, quic_events.StreamReset) and event.stream_id % 4 == 0:
                message = self.messages.get(event.stream_id)
                if message is None or message.reset is None:
                    self._on_reset(event.stream_id, event.error_code)
            if isinstance(event, quic_events.StopSendingReceived) and event.stream_id % 4 == 0:
                self._on_stop(event.stream_id, event.error_code)
        self._serve()

    def _h3_event(self, event, events):
        name = type(event).__name__
        if name == "HeadersReceived":
            message = self.messages[event.stream_id]
            head_done = message.head is not None
            if getattr(event, "is_trailers", head_done):
                self._on_trailers(event.stream_id, event.headers)
                if event.stream_ended:
                    self._on_end(event.stream_id)
            else:
                self._on_head(event.stream_id, head_from_fields(event.headers), event.stream_ended)
        elif name == "InformationalHeadersReceived":
            self._on_head(event.stream_id, head_from_fields(event.headers), False)
        elif name == "DataReceived":
            self._on_data(event.stream_id, event.data)
            if event.stream_ended:
                self._on_end(event.stream_id)
        elif name in ("ResetReceived", "StreamReset"):
            self._on_reset(event.stream_id, event.error_code)
        elif name in ("StopReceived", "StopSending"):
            self._on_stop(event.stream_id, event.error_code)
        elif name in ("GoAwayReceived", "GoawayReceived"):
            self.goaways.append(event.stream_id)

    # Sending.

    def _open_request(self, method, path, fields, end_with_head):
        stream_id = self.quic.get_next_available_stream_id()
        limit = getattr(self.quic, "max_concurrent_bidi_streams", None)
        if self.stream_limit_refusal and limit is not None and stream_id // 4 >= limit:
            # qh3 spends the stream id of a request it refuses at the limit,
            # so the next one would leave a gap: refuse before asking it.
            raise self.stream_limit_refusal[0](f"stream {stream_id} is beyond the peer's limit of {limit}")
        self.h3.send_headers(stream_id, request_fields(method, path, fields), end_stream=end_with_head)
        return stream_id

    def _send_interim(self, stream_id, status, fields):
        self.h3.send_headers(stream_id, [(b":status", b"%d" % status), *fields], end_stream=False)

    def _send_head(self, stream_id, status, fields, end_stream):
        self.h3.send_headers(stream_id, [(b":status", b"%d" % status), *fields], end_stream=end_stream)

    def _write(self, stream_id, data, end_stream):
        self.h3.send_data(stream_id, data, end_stream=end_stream)

    def _finish(self, stream_id, trailers):
        if trailers:
            self.h3.send_headers(stream_id, [(bytes(n), bytes(v)) for n, v in trailers], end_stream=True)
        else:
            self.h3.send_data(stream_id, b"", end_stream=True)

    def _cancel(self, stream_id, code, sent_whole):
        if hasattr(self.h3, "terminate_request"):
            self.h3.terminate_request(stream_id, error_code=code)
            return
        # No request-level call: reset our sending side unless our message
        # has ended, and ask the peer to stop sending (RFC 9000 §3.5).
        if not sent_whole:
            self.quic.reset_stream(stream_id, code)
        self.quic.stop_stream(stream_id, code)

    def _transport_queued(self, stream_id):
        size = getattr(self.quic, "get_send_buffer_size", None)
        return size(stream_id) if size is not None else 0

    def refusal_after_goaway(self):
        if self.stack == "aioquic":
            from aioquic.h3.exceptions import InvalidConnectionStateError

            return InvalidConnectionStateError
        return None  # qh3 leaves the choice to the application

    def goaway(self):
        if not hasattr(self.h3, "send_goaway"):
            raise Unsupported(f"{self.stack} has no public call that sends GOAWAY")
        self.h3.send_goaway()

    def sent_settings(self):
        """The SETTINGS this endpoint sent, as {identifier: value}."""
        return {int(key): value for key, value in self.h3.sent_settings.items()}

    def peer_settings(self):
        settings = self.h3.received_settings if self.h3 is not None else None
        return None if settings is None else {int(key): value for key, value in settings.items()}


# -- wirl ------------------------------------------------------------------------------


def _microseconds(seconds):
    return int(round(seconds * 1e6))


class WirlEndpoint(H3Endpoint):
    """wirl's H3Connection through its event API (times in microseconds).
    Every DATA byte delivered is handed back to flow control at once with
    `consume_data`, unless `hold_credit` is set."""

    stack = "wirl"
    send_refusal = (wirl.RemoteProtocolError,)
    stream_limit_refusal = (wirl.LocalProtocolError,)

    def __init__(self, is_client, certificates, app=None, transport=None):
        super().__init__(is_client, app)
        if transport is None:
            transport = WIRL_CLIENT_TRANSPORT if is_client else WIRL_SERVER_TRANSPORT
        if is_client:
            self.connection = wirl.H3Connection(
                wirl.CLIENT, server_certificate=certificates.leaf_der, server_name=AUTHORITY,
                transport_params=dict(transport))
        else:
            self.connection = wirl.H3Connection(
                wirl.SERVER,
                credentials={"certificates": list(certificates.chain_der),
                             "private_key_scalar": certificates.scalar},
                transport_params=dict(transport))
        self.started = False
        self.hold_credit = False
        self.held = collections.Counter()  # DATA bytes delivered and not yet handed back
        self.settings_events = []

    def send(self):
        self._pump_outbox()
        return self.connection.data_to_send()

    receives_ecn = True  # a network passes the codepoint each datagram arrived with

    def receive(self, datagram, ecn=0):
        # A closed connection refuses datagrams; one still in flight towards
        # it when it closed is dropped, as an application would.
        if self.connection.is_closed():
            return
        self.connection.receive_datagram(datagram, _microseconds(self.now), WIRL_PEER_ADDRESS, ecn=ecn)
        if not self.started:
            # A server's HTTP/3 layer exists from its first datagram. Both
            # roles send their SETTINGS as soon as the peer is heard from,
            # rather than with the first request or response.
            self.started = True
            self.connection.initiate_connection()
        self._collect()

    def ecn_codepoint(self):
        """The codepoint a network sets on the datagrams sent now."""
        return self.connection.ecn_codepoint()

    def timer(self):
        deadline = self.connection.next_timeout()
        return None if deadline is None else deadline / 1e6

    def fire(self, now):
        self.connection.handle_timeout(_microseconds(now))
        self._collect()

    def _collect(self):
        while True:
            event = self.connection.next_event()
            if event is wirl.NEED_DATA:
                break
            if event is wirl.CONNECTION_CLOSED:
                info = self.connection.close_info()
                self.terminated = (info.error_code, info.reason) if info is not None else (None, None)
                break
            if isinstance(event, wirl.Request):
                authority = None
                fields = []
                for name, value in event.headers:
                    if bytes(name) == b"host":
                        authority = bytes(value)
                    else:
                        fields.append((bytes(name), bytes(value)))
                head = Head(None, bytes(event.method), bytes(event.target), authority, fields)
                self._on_head(event.stream_id, head, event.end_stream)
            elif isinstance(event, wirl.Response):
                head = Head(event.status_code, None, None, None,
                            [(bytes(n), bytes(v)) for n, v in event.headers if bytes(n) != b"host"])
                self._on_head(event.stream_id, head, False)
            elif isinstance(event, wirl.Data):
                self._on_data(event.stream_id, bytes(event.data))
                if event.data:
                    self.held[event.stream_id] += len(event.data)
                    if not self.hold_credit:
                        self.release_credit(event.stream_id)
            elif isinstance(event, wirl.EndOfMessage):
                if event.trailers:
                    self._on_trailers(event.stream_id, event.trailers)
                self._on_end(event.stream_id)
            elif isinstance(event, wirl.RstStream):
                # The server's application stops answering a reset stream. A
                # reset after the request ended whole is the client stopping
                # the response (STOP_SENDING).
                self._forget_outbox(event.stream_id)
                if not self.is_client and self.messages[event.stream_id].ended:
                    self._on_stop(event.stream_id, event.error_code)
                else:
                    self._on_reset(event.stream_id, event.error_code)
            elif isinstance(event, wirl.GoAway):
                self.goaways.append(event.last_stream_id)
            elif isinstance(event, wirl.Settings):
                self.settings_events.append(list(event.params))
        self._serve()

    def release_credit(self, stream_id):
        """Hands every delivered DATA byte of a stream back to flow control."""
        if self.held[stream_id]:
            self.connection.consume_data(stream_id, self.held.pop(stream_id))

    def _open_request(self, method, path, fields, end_with_head):
        stream = self.connection.send_request(method, path, b"3", [(b"host", AUTHORITY), *fields])
        if end_with_head:
            stream.end_message()
        return stream.stream_id

    def _send_interim(self, stream_id, status, fields):
        self.connection.stream(stream_id).send_informational(status, fields)

    def _send_head(self, stream_id, status, fields, end_stream):
        self.connection.stream(stream_id).send_response(status, fields, end_stream=end_stream)

    def _room(self, stream_id):
        pending = self.connection.stream(stream_id).pending_bytes
        if pending is None:
            return None
        return max(0, WIRL_QUEUE_HIGH_WATER - pending)

    def _write(self, stream_id, data, end_stream):
        stream = self.connection.stream(stream_id)
        stream.send_data(data)
        if end_stream:
            stream.end_message()

    def _finish(self, stream_id, trailers):
        self.connection.stream(stream_id).end_message(trailers)

    def _cancel(self, stream_id, code, sent_whole):
        self.connection.stream(stream_id).reset(code)

    def _transport_queued(self, stream_id):
        return self.connection.stream(stream_id).pending_bytes or 0

    def refusal_after_goaway(self):
        return wirl.LocalProtocolError

    def goaway(self):
        # The first request stream not yet seen: later ones are refused.
        seen = [stream_id for stream_id in self.messages if stream_id % 4 == 0]
        self.connection.shutdown(max(seen) + 4 if seen else 0)

    def peer_settings(self):
        settings = self.connection.peer_settings()
        if settings is None:
            return None
        return {
            SETTINGS_QPACK_MAX_TABLE_CAPACITY: settings["qpack_max_table_capacity"],
            SETTINGS_QPACK_BLOCKED_STREAMS: settings["qpack_blocked_streams"],
            SETTINGS_MAX_FIELD_SECTION_SIZE: settings["max_field_section_size"],
        }


def make_endpoint(stack, is_client, certificates, tmp_path, app=None, wirl_transport=None, peer_configuration=None):
    """An endpoint of `stack`; `wirl_transport` replaces the transport
    parameters a wirl endpoint is given (the defaults of its role if {}),
    `peer_configuration` sets fields of a Python stack's configuration."""
    if stack == "wirl":
        return WirlEndpoint(is_client, certificates, app, wirl_transport)
    return PeerEndpoint(stack, is_client, certificates, tmp_path, app, peer_configuration)


# -- the server application ----------------------------------------------------------


def parse_target(target):
    path, _, query = target.partition(b"?")
    flags = set(query.split(b"&")) if query else set()
    return path, flags


def describe_trailers(trailers):
    return b"; ".join(b"%s=%s" % (name, value) for name, value in trailers or ())


def serve(endpoint, stream_id, request):
    """The server side of every story, chosen by the request target:

      /echo          the body is the request body
      /bytes/N       the body is N patterned bytes (seeded by the stream id)
      /open/N        the head and N patterned bytes, the message left open
      /headers       every request field comes back as echo-<name>

    and by flags in the query: `hints` sends a 103 first, `trailers` ends
    the response with trailers (a digest of the body and the request's
    trailers). Every response says what the server saw: x-method, x-path,
    x-request-bytes and x-request-trailers.
    """
    head = request.head
    path, flags = parse_target(head.path)
    body = b""
    end = True
    if path == b"/echo":
        body = bytes(request.body)
    elif path.startswith(b"/bytes/"):
        body = pattern(stream_id, int(path[len(b"/bytes/"):]))
    elif path.startswith(b"/open/"):
        body = pattern(stream_id, int(path[len(b"/open/"):]))
        end = False
    fields = [
        (b"x-method", head.method),
        (b"x-path", head.path),
        (b"x-request-bytes", b"%d" % len(request.body)),
        (b"x-request-trailers", describe_trailers(request.trailers)),
    ]
    if path == b"/headers":
        fields += [(b"echo-" + name, value) for name, value in head.fields]
    if end and b"trailers" not in flags:
        fields.append((b"content-length", b"%d" % len(body)))
    interim = [(103, [(b"link", b"</style.css>; rel=preload; as=style")])] if b"hints" in flags else []
    trailers = None
    if b"trailers" in flags:
        trailers = [(b"x-body-digest", hashlib.sha256(body).hexdigest().encode()),
                    (b"x-trailer-echo", describe_trailers(request.trailers))]
    endpoint.respond(stream_id, 200, fields, body, trailers, interim, end=end)


# -- the pump ----------------------------------------------------------------------------


class Stalled(AssertionError):
    pass


class Pair:
    """A client and a server endpoint joined in memory. `run(until)` moves
    datagrams both ways, one round per millisecond of virtual time; when
    neither side has anything to send, the clock jumps to the earliest timer.
    `run()` without a condition returns once the pair is quiet (nothing to
    send and no timer due within a second). Bytes moved are counted per
    direction in `sent_bytes` ("up" is client to server)."""

    def __init__(self, client, server):
        self.client = client
        self.server = server
        self.now = 1.0
        self.sent_bytes = {"up": 0, "down": 0}
        self.datagrams = {"up": 0, "down": 0}
        self.lost = {"up": 0, "down": 0}
        self.loss = None  # a random.Random and a rate: each datagram is lost with that chance

    def lose(self, rate, seed=1):
        """From now on, datagrams are lost at `rate` in both directions
        (seeded, so a run is reproducible)."""
        import random

        self.loss = (random.Random(seed), rate)

    def run(self, until=None, *, step=0.001, limit=100_000, quiet_gap=1.0):
        client, server = self.client, self.server
        for _ in range(limit):
            moved = False
            for source, target, direction in ((client, server, "up"), (server, client, "down")):
                source.now = self.now
                for datagram in source.send():
                    moved = True
                    self.sent_bytes[direction] += len(datagram)
                    self.datagrams[direction] += 1
                    if self.loss is not None and self.loss[0].random() < self.loss[1]:
                        self.lost[direction] += 1
                        continue
                    target.now = self.now
                    target.receive(datagram)
            if until is not None and until():
                return self.now
            if moved:
                self.now += step
                continue
            timers = [t for t in (client.timer(), server.timer()) if t is not None]
            if until is None and (not timers or min(timers) > self.now + quiet_gap):
                return self.now
            if not timers:
                raise Stalled(f"nothing moves and the condition does not hold:\n{self.describe()}")
            self.now = max(self.now + step, min(timers))
            for endpoint in (client, server):
                deadline = endpoint.timer()
                if deadline is not None and deadline <= self.now:
                    endpoint.now = self.now
                    endpoint.fire(self.now)
        raise Stalled(f"no end after {limit} rounds:\n{self.describe()}")

    def describe(self):
        lines = []
        for endpoint in (self.client, self.server):
            role = "client" if endpoint.is_client else "server"
            lines.append(f"{role} ({endpoint.stack}): terminated={endpoint.terminated} "
                         f"goaways={endpoint.goaways} anomalies={endpoint.anomalies[:5]}")
            for stream_id, message in sorted(endpoint.messages.items())[:8]:
                lines.append(f"  {stream_id}: {message!r}")
        return "\n".join(lines)

    def handshake(self):
        """Runs until both sides have exchanged SETTINGS."""
        self.run(lambda: self.client.peer_settings() is not None and self.server.peer_settings() is not None)

    def exchange_done(self, stream_ids):
        messages = self.client.messages
        return lambda: all(messages[stream_id].finished for stream_id in stream_ids if stream_id in messages) and \
            all(stream_id in messages for stream_id in stream_ids)

    def check_exchange(self, stream_id):
        """Each side received exactly what the other sent on this stream."""
        check_delivery(self.client.sent[stream_id], self.server.messages[stream_id], "request", stream_id)
        check_delivery(self.server.sent[stream_id], self.client.messages[stream_id], "response", stream_id)

    def check_clean(self):
        for endpoint in (self.client, self.server):
            role = f"{'client' if endpoint.is_client else 'server'} ({endpoint.stack})"
            assert endpoint.anomalies == [], role
            assert endpoint.send_errors == {}, role
            assert endpoint.terminated is None, role


def check_delivery(outgoing, message, what, stream_id):
    label = f"{what} on stream {stream_id}"
    assert message.reset is None, f"{label} was reset with {message.reset:#x}"
    assert message.head is not None, f"{label}: no head arrived"
    sent, got = outgoing.head, message.head
    if sent.status is not None:
        assert got.status == sent.status, label
    else:
        assert (got.method, got.path, got.authority) == (sent.method, sent.path, sent.authority), label
    assert got.fields == sent.fields, label
    assert [(h.status, h.fields) for h in message.interim] == [(h.status, h.fields) for h in outgoing.interim], label
    assert len(message.body) == len(outgoing.body), label
    assert bytes(message.body) == outgoing.body, label
    assert message.trailers == outgoing.trailers, label
    assert message.ended == outgoing.end, label
