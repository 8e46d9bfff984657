"""Property: whatever windows the peer grants or takes back, no DATA frame exceeds them and every byte arrives.

Two endpoints are joined in memory frame by frame. Each direction is a FIFO of
frames; one frame is delivered at a time, the receiver pulls every event, and
its output is drained and parsed at once. The test keeps its own model of each
sender's windows (RFC 9113 §6.9): the connection window and, per stream, the
peer's INITIAL_WINDOW_SIZE plus the WINDOW_UPDATE increments minus the bytes
sent, learned from the frames in the order the sender is given them. Every
DATA frame a sender writes is checked against that model at the moment it is
written. Extra WINDOW_UPDATE and SETTINGS frames, drawn by hypothesis, are
slipped in between the real ones in either direction (a peer shrinking
INITIAL_WINDOW_SIZE can drive windows below zero).
"""

from __future__ import annotations

from collections import defaultdict, deque

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import wirl

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, WINDOW_UPDATE = 0x0, 0x1, 0x4, 0x8
ACK = 0x1
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
MAX_FRAME_SIZE = 16384
MAX_BODY = 300_000


def frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def window_update(stream_id: int, increment: int) -> bytes:
    return frame(WINDOW_UPDATE, 0, stream_id, increment.to_bytes(4, "big"))


def initial_window_setting(value: int) -> bytes:
    return frame(SETTINGS, 0, 0, SETTINGS_INITIAL_WINDOW_SIZE.to_bytes(2, "big") + value.to_bytes(4, "big"))


def body(stream_id: int, size: int, direction: bytes) -> bytes:
    pattern = b"".join(b"%s%d:%07d;" % (direction, stream_id, i) for i in range(size // 12 + 1))
    return pattern[:size]


class FrameSplitter:
    """Cuts one direction's byte stream into whole frames (after the client preface, if one is due)."""

    def __init__(self, expect_preface: bool) -> None:
        self.buffer = b""
        self.expect_preface = expect_preface

    def feed(self, data: bytes) -> list[bytes]:
        """Whole frames now complete; the preface comes out first, as an item of its own."""
        self.buffer += data
        frames = []
        if self.expect_preface:
            if len(self.buffer) < len(PREFACE):
                return []
            assert self.buffer.startswith(PREFACE)
            frames.append(PREFACE)
            self.buffer = self.buffer[len(PREFACE):]
            self.expect_preface = False
        while len(self.buffer) >= 9:
            end = 9 + int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < end:
                break
            frames.append(self.buffer[:end])
            self.buffer = self.buffer[end:]
        return frames


class SendWindows:
    """One sender's flow-control windows as the frames it has received define them."""

    def __init__(self) -> None:
        self.initial = 65535
        self.connection = 65535
        self.granted: defaultdict[int, int] = defaultdict(int)
        self.sent: defaultdict[int, int] = defaultdict(int)
        self.data_frames = 0

    def stream(self, stream_id: int) -> int:
        # A change of INITIAL_WINDOW_SIZE shifts every stream by the difference
        # (RFC 9113 §6.9.2), so the current value stands in for the one at creation.
        return self.initial + self.granted[stream_id] - self.sent[stream_id]

    def learn(self, raw: bytes) -> None:
        """A frame handed to the sender."""
        if raw == PREFACE:
            return
        kind, flags, stream_id, payload = raw[3], raw[4], int.from_bytes(raw[5:9], "big") & 0x7FFF_FFFF, raw[9:]
        if kind == SETTINGS and not flags & ACK:
            for offset in range(0, len(payload), 6):
                if int.from_bytes(payload[offset:offset + 2], "big") == SETTINGS_INITIAL_WINDOW_SIZE:
                    self.initial = int.from_bytes(payload[offset + 2:offset + 6], "big")
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFF_FFFF
            if stream_id == 0:
                self.connection += increment
            else:
                self.granted[stream_id] += increment

    def check_sent(self, raw: bytes) -> None:
        """A frame the sender has just written: DATA must fit every window it knows of."""
        if raw == PREFACE or raw[3] != DATA:
            return
        stream_id, length = int.from_bytes(raw[5:9], "big") & 0x7FFF_FFFF, len(raw) - 9
        assert length <= MAX_FRAME_SIZE
        if length:
            assert length <= self.connection, (
                f"DATA of {length} on stream {stream_id} beyond connection window {self.connection}"
            )
            assert length <= self.stream(stream_id), (
                f"DATA of {length} on stream {stream_id} beyond stream window {self.stream(stream_id)}"
            )
        self.connection -= length
        self.sent[stream_id] += length
        self.data_frames += 1


class OurEndpoint:
    """A wirl connection; as a server it answers each complete request with that stream's response body."""

    def __init__(self, role, responses: dict[int, bytes]) -> None:
        self.conn = wirl.H2Connection(role)
        self.responses = responses
        self.bodies: defaultdict[int, bytearray] = defaultdict(bytearray)
        self.ended: set[int] = set()
        self.windows = SendWindows()

    def receive(self, raw: bytes) -> None:
        self.conn.receive_data(raw)
        while (event := self.conn.next_event()) is not wirl.NEED_DATA:
            if type(event) is wirl.Data:
                self.bodies[event.stream_id] += event.data
            elif type(event) is wirl.EndOfMessage or (type(event) is wirl.Request and event.end_stream):
                self.ended.add(event.stream_id)
                if event.stream_id in self.responses:
                    stream = self.conn.stream(event.stream_id)
                    stream.send_response(200)
                    stream.send_data(self.responses[event.stream_id])
                    stream.end_message()
            elif type(event) is wirl.RstStream:
                raise AssertionError(f"unexpected {event!r}")

    def output(self) -> bytes:
        return self.conn.data_to_send()


class H2ServerEndpoint:
    """The h2 package as the server: returns window for what it reads and sends each response as its windows allow."""

    def __init__(self, responses: dict[int, bytes]) -> None:
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.conn.initiate_connection()
        self.responses = responses
        self.bodies: defaultdict[int, bytearray] = defaultdict(bytearray)
        self.ended: set[int] = set()
        self.outbox: dict[int, bytes] = {}
        self.windows = SendWindows()

    def receive(self, raw: bytes) -> None:
        for event in self.conn.receive_data(raw):
            if isinstance(event, h2.events.DataReceived):
                self.bodies[event.stream_id] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
                self.conn.send_headers(event.stream_id, [(b":status", b"200")])
                self.outbox[event.stream_id] = self.responses[event.stream_id]
        self._send_what_fits()

    def _send_what_fits(self) -> None:
        for stream_id, data in list(self.outbox.items()):
            while data:
                room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
                if room <= 0:
                    break
                self.conn.send_data(stream_id, data[:room])
                data = data[room:]
            self.outbox[stream_id] = data
            if not data:
                self.conn.end_stream(stream_id)
                del self.outbox[stream_id]

    def inject(self, kind: str, stream_id: int, value: int) -> None:
        if kind == "initial":
            # h2 refuses to drive its own receive windows below zero, so here the
            # setting only grows; shrinking is exercised between our two endpoints.
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535 + value})
        else:
            self.conn.increment_flow_control_window(max(1, value), None if kind == "connection" else stream_id)

    def output(self) -> bytes:
        self._send_what_fits()
        return self.conn.data_to_send()


class Link:
    """Client and server joined frame by frame, with a window model checking each sender."""

    def __init__(self, client, server) -> None:
        self.client, self.server = client, server
        self.to_server: deque[bytes] = deque()
        self.to_client: deque[bytes] = deque()
        self._from_client = FrameSplitter(expect_preface=True)
        self._from_server = FrameSplitter(expect_preface=False)
        # Whether each side's first SETTINGS is on its way: nothing may be slipped in before it.
        self.opened = {True: False, False: False}  # keyed by "toward the server"

    def drain(self) -> None:
        for frame_bytes in self._from_client.feed(self.client.output()):
            self.client.windows.check_sent(frame_bytes)
            self.to_server.append(frame_bytes)
            self.opened[True] |= frame_bytes[3:4] == bytes([SETTINGS])
        for frame_bytes in self._from_server.feed(self.server.output()):
            self.server.windows.check_sent(frame_bytes)
            self.to_client.append(frame_bytes)
            self.opened[False] |= frame_bytes[3:4] == bytes([SETTINGS])

    def deliver_one(self, prefer_server: bool) -> bool:
        queues = [(self.to_server, self.server), (self.to_client, self.client)]
        if not prefer_server:
            queues.reverse()
        for queue, receiver in queues:
            if queue:
                frame_bytes = queue.popleft()
                receiver.windows.learn(frame_bytes)
                receiver.receive(frame_bytes)
                self.drain()
                return True
        return False

    def inject(self, toward_server: bool, raw: bytes) -> None:
        """Slip a frame into one direction, behind those already in flight (and behind the first SETTINGS,
        which must open each side's frames, RFC 9113 §3.4)."""
        assert self.opened[toward_server]
        (self.to_server if toward_server else self.to_client).append(raw)


def injected_frame(kind: str, stream_id: int, value: int) -> bytes:
    if kind == "initial":
        return initial_window_setting(value)
    return window_update(0 if kind == "connection" else stream_id, max(1, value))


def run(link: Link, stream_ids: list[int], ops, inject) -> None:
    """Deliver frames one at a time, applying each op after its delay; then release the windows until done."""
    pending = deque(ops)
    since_op = 0
    turn = 0
    while True:
        while (pending and link.opened[pending[0][1]]
               and (pending[0][0] <= since_op or not (link.to_server or link.to_client))):
            _, toward_server, kind, index, value = pending.popleft()
            inject(toward_server, kind, stream_ids[index % len(stream_ids)], value)
            link.drain()
            since_op = 0
        turn += 1
        if link.deliver_one(prefer_server=turn % 2 == 0):
            since_op += 1
        elif not pending:
            break
        else:
            raise AssertionError("nothing in flight, yet a SETTINGS frame is still awaited")


def release_until_done(link: Link, inject, finished) -> None:
    for _ in range(4):
        if finished():
            return
        for toward_server in (True, False):
            inject(toward_server, "initial", 0, 1 << 20)
            inject(toward_server, "connection", 0, 1 << 22)
        run(link, [1], [], inject)
    assert finished(), "the exchange never completed"


sizes = st.integers(0, MAX_BODY)
operations = st.lists(
    st.tuples(
        st.integers(0, 40),  # frames delivered before the op
        st.booleans(),  # True: toward the server (it governs the server's sending)
        st.sampled_from(["connection", "stream", "initial"]),
        st.integers(0, 3),  # which stream
        st.integers(0, 150_000),  # increment or INITIAL_WINDOW_SIZE
    ),
    max_size=12,
)


# Windows driven to zero and below on both sides, then reopened piecemeal.
SHRINK_THEN_GROW = [(3, True, "initial", 0, 0), (5, False, "initial", 0, 1000), (20, True, "stream", 1, 70_000),
                    (4, False, "connection", 0, 5), (30, True, "initial", 0, 150_000), (2, False, "stream", 2, 1)]


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(uploads=st.lists(sizes, min_size=1, max_size=4), downloads=st.lists(sizes, min_size=4, max_size=4),
       ops=operations)
@example(uploads=[MAX_BODY, 0, 150_000, 70_000], downloads=[MAX_BODY, 65_535, 1, 200_000], ops=SHRINK_THEN_GROW)
def test_our_client_and_server_respect_every_window(uploads, downloads, ops):
    stream_ids = [1 + 2 * i for i in range(len(uploads))]
    responses = {sid: body(sid, downloads[i], b"S") for i, sid in enumerate(stream_ids)}
    client = OurEndpoint(wirl.CLIENT, {})
    server = OurEndpoint(wirl.SERVER, responses)
    link = Link(client, server)
    for index, stream_id in enumerate(stream_ids):
        stream = client.conn.send_request(b"POST", b"/%d" % index, b"2", [(b"host", b"t")])
        assert stream.stream_id == stream_id
        stream.send_data(body(stream_id, uploads[index], b"C"))
        stream.end_message()
    link.drain()

    def inject(toward_server, kind, stream_id, value):
        # Every request head went out first, so no injected frame names a stream its receiver has not seen.
        link.inject(toward_server, injected_frame(kind, stream_id, value))

    run(link, stream_ids, ops, inject)
    release_until_done(link, inject, lambda: client.ended == set(stream_ids))

    assert {sid: bytes(server.bodies[sid]) for sid in stream_ids} == {
        sid: body(sid, uploads[i], b"C") for i, sid in enumerate(stream_ids)
    }
    assert server.ended == set(stream_ids)
    assert {sid: bytes(client.bodies[sid]) for sid in stream_ids} == responses
    assert not client.conn.has_pending_send() and not server.conn.has_pending_send()
    assert client.windows.data_frames >= len(stream_ids) and server.windows.data_frames >= len(stream_ids)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(uploads=st.lists(sizes, min_size=1, max_size=3), downloads=st.lists(sizes, min_size=3, max_size=3),
       ops=operations)
@example(uploads=[MAX_BODY, 100_000, 0], downloads=[MAX_BODY, 0, 70_000], ops=SHRINK_THEN_GROW)
def test_our_client_respects_the_windows_h2_grants(uploads, downloads, ops):
    """h2 as the server changes its windows through its API; it also fails the connection on any overrun."""
    stream_ids = [1 + 2 * i for i in range(len(uploads))]
    responses = {sid: body(sid, downloads[i], b"S") for i, sid in enumerate(stream_ids)}
    client = OurEndpoint(wirl.CLIENT, {})
    server = H2ServerEndpoint(responses)
    link = Link(client, server)
    for index, stream_id in enumerate(stream_ids):
        stream = client.conn.send_request(b"PUT", b"/%d" % index, b"2", [(b"host", b"t")])
        stream.send_data(body(stream_id, uploads[index], b"C"))
        stream.end_message()
    link.drain()

    def inject(toward_server, kind, stream_id, value):
        # Only the windows h2 grants are in play here: ops toward the server are skipped.
        if not toward_server:
            try:
                server.inject(kind, stream_id, value)
            except (h2.exceptions.StreamClosedError, h2.exceptions.NoSuchStreamError, KeyError):
                # A stream h2 has closed or not yet seen.
                server.inject("connection", stream_id, value)
        link.drain()

    run(link, stream_ids, ops, inject)
    release_until_done(link, inject, lambda: client.ended == set(stream_ids))

    assert {sid: bytes(server.bodies[sid]) for sid in stream_ids} == {
        sid: body(sid, uploads[i], b"C") for i, sid in enumerate(stream_ids)
    }
    assert {sid: bytes(client.bodies[sid]) for sid in stream_ids} == responses
    assert not client.conn.has_pending_send()
