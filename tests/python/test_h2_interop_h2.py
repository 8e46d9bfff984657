"""HTTP/2 against the h2 package as a black-box peer, in memory, with wirl in both roles.

The two connections are joined by ``Link``, which moves bytes both ways until
neither side has anything left to say. h2 enforces flow control on what it
receives (it fails the connection on a DATA frame beyond its window), so every
transfer larger than the 65,535-byte initial windows checks that our engine
parks and releases bytes correctly; the h2 side only ever sends what its own
view of our windows allows, so our WINDOW_UPDATEs are checked too.
"""

from __future__ import annotations

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

import wirl

INITIAL_WINDOW = 65535


def body_for(index: int, size: int) -> bytes:
    """``size`` bytes that differ per stream and per position, so a misrouted or reordered piece shows."""
    pattern = b"".join(b"%d:%06d|" % (index, i) for i in range(size // 9 + 1))
    return pattern[:size]


def request_head(path: bytes, method: bytes = b"POST") -> list[tuple[bytes, bytes]]:
    return [(b":method", method), (b":path", path), (b":scheme", b"http"), (b":authority", b"example.test")]


class Link:
    """One wirl ``H2Connection`` and one h2 connection joined in memory.

    ``pump()`` moves bytes until both sides are quiet, pulling every wirl event
    into ``events`` and every h2 event into ``peer_events``. h2 returns window
    to us as it receives DATA unless ``peer_acks_data`` is False. Bodies the h2
    side should send go through ``peer_send``, which is paced by h2's own view
    of our windows.
    """

    def __init__(self, our_role, *, peer_settings=None) -> None:
        self.role = our_role
        self.ours = wirl.H2Connection(our_role)
        config = h2.config.H2Configuration(client_side=our_role == wirl.SERVER, header_encoding=None)
        self.peer = h2.connection.H2Connection(config)
        if peer_settings is not None:
            self.peer.local_settings = h2.settings.Settings(
                client=config.client_side, initial_values=peer_settings
            )
        self.events: list = []
        self.peer_events: list = []
        self.peer_acks_data = True
        self._outbox: dict[int, list] = {}

    def start(self) -> "Link":
        self.peer.initiate_connection()
        self.ours.initiate_connection()
        self.pump()
        return self

    def open_exchange(self, path: bytes, method: bytes = b"GET", fields=()) -> int:
        """Start one exchange whose request has ended: the h2 client's or ours, depending on the roles."""
        if self.role == wirl.SERVER:
            stream_id = self.peer.get_next_available_stream_id()
            self.peer.send_headers(stream_id, request_head(path, method) + list(fields), end_stream=True)
        else:
            stream = self.ours.send_request(method, path, b"2", [(b"host", b"example.test"), *fields])
            stream.end_message()
            stream_id = stream.stream_id
        self.pump()
        return stream_id

    def peer_send(self, stream_id: int, data: bytes, *, end_stream: bool = True, trailers=None) -> None:
        self._outbox[stream_id] = [data, end_stream, trailers]

    def pump(self, limit: int = 10_000) -> None:
        for _ in range(limit):
            moved = self._flush_outbox()
            data = self.peer.data_to_send()
            if data:
                moved = True
                self.ours.receive_data(data)
            while (event := self.ours.next_event()) is not wirl.NEED_DATA:
                moved = True
                self.events.append(event)
            data = self.ours.data_to_send()
            if data:
                moved = True
                for event in self.peer.receive_data(data):
                    self.peer_events.append(event)
                    if isinstance(event, h2.events.DataReceived) and self.peer_acks_data:
                        self.peer.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if not moved:
                return
        raise AssertionError("the two connections never went quiet")

    def _flush_outbox(self) -> bool:
        moved = False
        for stream_id, entry in list(self._outbox.items()):
            data, end_stream, trailers = entry
            while data:
                room = min(self.peer.local_flow_control_window(stream_id), self.peer.max_outbound_frame_size)
                if room <= 0:
                    break
                self.peer.send_data(stream_id, data[:room])
                data = data[room:]
                moved = True
            entry[0] = data
            if not data:
                if trailers:
                    self.peer.send_headers(stream_id, trailers, end_stream=True)
                elif end_stream:
                    self.peer.end_stream(stream_id)
                del self._outbox[stream_id]
                moved = True
        return moved

    # -- what arrived ---------------------------------------------------------

    def our(self, kind) -> list:
        return [event for event in self.events if type(event) is kind]

    def our_bodies(self) -> dict[int, bytes]:
        bodies: dict[int, bytes] = {}
        for event in self.our(wirl.Data):
            bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
        return bodies

    def peer_seen(self, kind) -> list:
        return [event for event in self.peer_events if isinstance(event, kind)]

    def peer_bodies(self) -> dict[int, bytes]:
        bodies: dict[int, bytes] = {}
        for event in self.peer_seen(h2.events.DataReceived):
            if event.data:  # an empty DATA frame that only carries END_STREAM is no body
                bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
        return bodies


# (id, streams, request body bytes, response body bytes)
TRANSFERS = [
    ("many-small-streams", 100, 0, 300),
    ("large-responses", 6, 0, 150_000),
    ("large-uploads", 5, 140_000, 16),
    ("large-both-ways", 3, 100_000, 210_000),
]


@pytest.mark.parametrize("streams, upload, download", [case[1:] for case in TRANSFERS],
                         ids=[case[0] for case in TRANSFERS])
def test_h2_client_against_our_server(streams, upload, download):
    link = Link(wirl.SERVER).start()
    stream_ids = []
    for index in range(streams):
        stream_id = link.peer.get_next_available_stream_id()
        stream_ids.append(stream_id)
        head = request_head(b"/item/%d" % index) + [(b"content-length", b"%d" % upload)]
        link.peer.send_headers(stream_id, head, end_stream=upload == 0)
        if upload:
            link.peer_send(stream_id, body_for(index, upload))
    link.pump()

    requests = link.our(wirl.Request)
    assert [(r.stream_id, r.target, r.end_stream) for r in requests] == [
        (sid, b"/item/%d" % i, upload == 0) for i, sid in enumerate(stream_ids)
    ]
    assert link.our_bodies() == {sid: body_for(i, upload) for i, sid in enumerate(stream_ids) if upload}
    assert len(link.our(wirl.EndOfMessage)) == (streams if upload else 0)

    for index, stream_id in enumerate(stream_ids):
        stream = link.ours.stream(stream_id)
        stream.send_response(200, [(b"content-length", b"%d" % download)])
        stream.send_data(body_for(index + 1000, download))
        stream.end_message()
    link.pump()

    responses = link.peer_seen(h2.events.ResponseReceived)
    assert sorted(r.stream_id for r in responses) == stream_ids
    assert all(dict(r.headers)[b":status"] == b"200" for r in responses)
    assert link.peer_bodies() == {sid: body_for(i + 1000, download) for i, sid in enumerate(stream_ids)}
    assert sorted(e.stream_id for e in link.peer_seen(h2.events.StreamEnded)) == stream_ids
    assert not link.ours.has_pending_send()


@pytest.mark.parametrize("streams, upload, download", [case[1:] for case in TRANSFERS],
                         ids=[case[0] for case in TRANSFERS])
def test_our_client_against_h2_server(streams, upload, download):
    link = Link(wirl.CLIENT).start()
    stream_ids = []
    for index in range(streams):
        stream = link.ours.send_request(b"POST", b"/item/%d" % index, b"2", [(b"host", b"example.test")])
        stream_ids.append(stream.stream_id)
        if upload:
            stream.send_data(body_for(index, upload))
        stream.end_message()
    link.pump()

    received = link.peer_seen(h2.events.RequestReceived)
    assert [(r.stream_id, dict(r.headers)[b":path"]) for r in received] == [
        (sid, b"/item/%d" % i) for i, sid in enumerate(stream_ids)
    ]
    assert all(dict(r.headers)[b":authority"] == b"example.test" for r in received)
    assert link.peer_bodies() == {sid: body_for(i, upload) for i, sid in enumerate(stream_ids) if upload}
    assert sorted(e.stream_id for e in link.peer_seen(h2.events.StreamEnded)) == stream_ids
    assert not link.ours.has_pending_send()

    for index, stream_id in enumerate(stream_ids):
        link.peer.send_headers(stream_id, [(b":status", b"200"), (b"content-length", b"%d" % download)])
        link.peer_send(stream_id, body_for(index + 1000, download))
    link.pump()

    responses = link.our(wirl.Response)
    assert sorted((r.stream_id, r.status_code) for r in responses) == [(sid, 200) for sid in stream_ids]
    assert link.our_bodies() == {sid: body_for(i + 1000, download) for i, sid in enumerate(stream_ids) if download}
    assert sorted(e.stream_id for e in link.our(wirl.EndOfMessage)) == stream_ids


# (id, body sent before the trailers, trailers)
PEER_TRAILERS = [
    ("after-body", b"x" * 70_000, [(b"x-checksum", b"abc"), (b"x-count", b"2")]),
    ("no-body", b"", [(b"x-only", b"trailer")]),
]


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
@pytest.mark.parametrize("body, trailers", [case[1:] for case in PEER_TRAILERS], ids=[c[0] for c in PEER_TRAILERS])
def test_trailers_sent_by_h2_reach_us(our_role, body, trailers):
    link = Link(our_role).start()
    if our_role == wirl.SERVER:
        stream_id = link.peer.get_next_available_stream_id()
        link.peer.send_headers(stream_id, request_head(b"/upload"))
    else:
        stream_id = link.ours.send_request(b"GET", b"/", b"2", [(b"host", b"t")]).stream_id
        link.ours.stream(stream_id).end_message()
        link.pump()
        link.peer.send_headers(stream_id, [(b":status", b"200")])
    link.peer_send(stream_id, body, trailers=trailers)
    link.pump()

    assert link.our_bodies().get(stream_id, b"") == body
    ends = link.our(wirl.EndOfMessage)
    assert [(end.stream_id, end.trailers) for end in ends] == [(stream_id, trailers)]


def open_parked_streams(link: Link, size: int) -> list[int]:
    """Two exchanges in which our side sends ``size`` bytes, with bytes left parked because h2 returns no window."""
    link.peer_acks_data = False
    stream_ids = []
    for index in range(2):
        if link.role == wirl.SERVER:
            stream = link.ours.stream(link.open_exchange(b"/%d" % index))
            stream.send_response(200)
        else:
            stream = link.ours.send_request(b"POST", b"/%d" % index, b"2", [(b"host", b"t")])
        stream.send_data(body_for(index, size))
        stream.end_message()
        stream_ids.append(stream.stream_id)
    link.pump()
    return stream_ids


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
def test_rst_stream_from_h2_drops_our_parked_bytes_and_spares_other_streams(our_role):
    link = Link(our_role).start()
    first, second = open_parked_streams(link, 100_000)
    assert link.ours.stream(first).pending_bytes > 0 and link.ours.stream(second).pending_bytes > 0

    link.peer.reset_stream(first, error_code=0x8)
    link.pump()
    assert [(e.stream_id, e.error_code) for e in link.our(wirl.RstStream)] == [(first, 0x8)]
    assert (link.ours.stream(first).pending_bytes, link.ours.stream(first).send_window) == (None, None)
    assert link.ours.has_pending_send()

    # Window comes back: the other stream finishes, the reset one sends nothing more.
    link.peer_acks_data = True
    link.peer.increment_flow_control_window(sum(len(b) for b in link.peer_bodies().values()))
    link.pump()
    bodies = link.peer_bodies()
    assert bodies[second] == body_for(1, 100_000)
    assert len(bodies.get(first, b"")) < 100_000
    assert [e.stream_id for e in link.peer_seen(h2.events.StreamEnded)] == [second]
    assert not link.ours.has_pending_send()


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
@pytest.mark.parametrize("code", [0x0, 0x2, 0x8, 0xFFFF_FFFF])
def test_our_reset_reaches_h2(our_role, code):
    link = Link(our_role).start()
    stream_id = link.open_exchange(b"/")
    link.ours.stream(stream_id).reset(code)
    link.pump()
    resets = link.peer_seen(h2.events.StreamReset)
    assert [(r.stream_id, r.error_code, r.remote_reset) for r in resets] == [(stream_id, code, True)]
    assert link.ours.stream(stream_id).send_window is None


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
@pytest.mark.parametrize("opaque", [b"\x00" * 8, b"pingpong", bytes(range(250, 256)) + b"\x01\x02"])
def test_ping_from_h2_is_answered_when_its_event_is_pulled(our_role, opaque):
    link = Link(our_role).start()
    link.peer.ping(opaque)
    link.ours.receive_data(link.peer.data_to_send())
    assert link.ours.data_to_send() == b""  # nothing before the event is pulled
    event = link.ours.next_event()
    assert type(event) is wirl.Ping and (event.ack, event.data) == (False, opaque)
    acks = [e for e in link.peer.receive_data(link.ours.data_to_send()) if isinstance(e, h2.events.PingAckReceived)]
    assert [ack.ping_data for ack in acks] == [opaque]


# (id, error code, debug data, last stream id: None means the highest the sender has seen)
GOAWAYS = [
    ("graceful", 0x0, b"", None),
    ("protocol-error-with-debug", 0x1, b"going away now", None),
    ("explicit-last-stream", 0xB, b"calm", 1),
]


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
@pytest.mark.parametrize("code, debug, last", [c[1:] for c in GOAWAYS], ids=[c[0] for c in GOAWAYS])
def test_goaway_from_h2(our_role, code, debug, last):
    link = Link(our_role).start()
    link.open_exchange(b"/1")
    link.open_exchange(b"/3")
    link.peer.close_connection(error_code=code, additional_data=debug or None, last_stream_id=last)
    link.pump()
    # h2's default is the highest stream it received: ours when we are the client, none when we serve.
    expected_last = last if last is not None else (3 if our_role == wirl.CLIENT else 0)
    goaways = link.our(wirl.GoAway)
    assert [(g.last_stream_id, g.error_code, g.debug) for g in goaways] == [(expected_last, code, debug)]


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
@pytest.mark.parametrize("code, last", [(0x0, None), (0x2, None), (0xB, 1), (0x0, 2_147_483_647)])
def test_our_goaway_reaches_h2(our_role, code, last):
    link = Link(our_role).start()
    link.open_exchange(b"/1")
    link.open_exchange(b"/3")
    if last is None:
        link.ours.close(code)
    else:
        link.ours.close(code, last)
    terminated = [e for e in link.peer.receive_data(link.ours.data_to_send())
                  if isinstance(e, h2.events.ConnectionTerminated)]
    # Our default is the highest stream the peer opened.
    expected_last = last if last is not None else (3 if our_role == wirl.SERVER else 0)
    assert [(t.error_code, t.last_stream_id) for t in terminated] == [(code, expected_last)]


def test_h2_settings_shrink_and_grow_our_send_windows():
    """INITIAL_WINDOW_SIZE from h2 resizes live streams, even below zero; h2 fails the connection on any overrun."""
    link = Link(wirl.SERVER).start()
    link.peer_acks_data = False
    first = link.ours.stream(link.open_exchange(b"/1"))
    first.send_response(200)
    first.send_data(body_for(0, 50_000))
    link.pump()
    assert (first.send_window, first.pending_bytes) == (INITIAL_WINDOW - 50_000, 0)

    link.peer.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 10_000})
    link.pump()
    assert first.send_window == 10_000 - 50_000
    first.send_data(body_for(1, 1000))
    first.end_message()
    link.pump()
    assert (first.send_window, first.pending_bytes) == (-40_000, 1000)

    second = link.ours.stream(link.open_exchange(b"/2"))
    second.send_response(200)
    second.send_data(body_for(2, 25_000))
    second.end_message()
    link.pump()
    assert (second.send_window, second.pending_bytes, link.ours.send_window) == (0, 15_000, 5535)

    link.peer.increment_flow_control_window(60_000)
    link.peer.increment_flow_control_window(15_000, second.stream_id)
    link.peer.increment_flow_control_window(41_000, first.stream_id)
    link.pump()
    assert link.peer_bodies() == {
        first.stream_id: body_for(0, 50_000) + body_for(1, 1000),
        second.stream_id: body_for(2, 25_000),
    }
    assert sorted(e.stream_id for e in link.peer_seen(h2.events.StreamEnded)) == [1, 3]
    assert not link.ours.has_pending_send()


# (id, h2 client's INITIAL_WINDOW_SIZE sent in HTTP2-Settings, response body size)
UPGRADES = [
    ("default-window", None, 100_000),
    ("small-window", 1000, 5000),
]


@pytest.mark.parametrize("window, size", [c[1:] for c in UPGRADES], ids=[c[0] for c in UPGRADES])
def test_h2c_upgrade_with_h2_as_the_client(window, size):
    settings = None if window is None else {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window}
    link = Link(wirl.SERVER, peer_settings=settings)
    settings_header = link.peer.initiate_upgrade_connection()
    request = (
        b"GET /up?x=1 HTTP/1.1\r\nHost: example.test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
        b"Upgrade: h2c\r\nHTTP2-Settings: " + settings_header + b"\r\n\r\n"
    )
    http1 = wirl.H1Connection(wirl.SERVER)
    http1.receive_data(request)
    head = http1.next_event()
    assert http1.upgrade() == b"h2c"
    http1.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
    assert http1.data_to_send().startswith(b"HTTP/1.1 101 Switching Protocols\r\n")

    fields = [(n.lower(), v) for n, v in head.headers.to_list()
              if n.lower() not in (b"connection", b"upgrade", b"http2-settings")]
    stream = link.ours.initiate_upgrade_connection(
        head.method, head.target, fields, head.headers.get(b"http2-settings")
    )
    assert stream.stream_id == 1 and stream.send_window == (window or INITIAL_WINDOW)

    # The h2 client sends its preface and SETTINGS after reading the 101.
    link.pump()
    first = link.events[0]
    assert type(first) is wirl.Request
    assert (first.stream_id, first.method, first.target, first.path, first.query, first.end_stream) == (
        1, b"GET", b"/up?x=1", b"/up", b"x=1", True)
    assert first.headers == [(b"host", b"example.test")]

    stream.send_response(200, [(b"content-length", b"%d" % size)])
    stream.send_data(body_for(7, size))
    stream.end_message()
    # A second request on the upgraded connection, multiplexed with the first response.
    link.peer.send_headers(3, request_head(b"/after", b"GET"), end_stream=True)
    link.pump()
    assert [(r.stream_id, r.target) for r in link.our(wirl.Request)] == [(1, b"/up?x=1"), (3, b"/after")]
    link.ours.stream(3).send_response(204, end_stream=True)
    link.pump()

    statuses = {e.stream_id: dict(e.headers)[b":status"] for e in link.peer_seen(h2.events.ResponseReceived)}
    assert statuses == {1: b"200", 3: b"204"}
    assert link.peer_bodies() == {1: body_for(7, size)}
    assert sorted(e.stream_id for e in link.peer_seen(h2.events.StreamEnded)) == [1, 3]


def test_informational_responses_from_h2_precede_the_final_one():
    link = Link(wirl.CLIENT).start()
    stream = link.ours.send_request(b"GET", b"/", b"2", [(b"host", b"t")])
    stream.end_message()
    link.pump()
    link.peer.send_headers(stream.stream_id, [(b":status", b"103"), (b"link", b"</a.css>; rel=preload")])
    link.peer.send_headers(stream.stream_id, [(b":status", b"200")], end_stream=True)
    link.pump()
    assert [(type(e).__name__, getattr(e, "status_code", None)) for e in link.events
            if type(e) in (wirl.Response, wirl.EndOfMessage)] == [
        ("Response", 103), ("Response", 200), ("EndOfMessage", None)]
    assert link.our(wirl.Response)[0].headers == [(b"link", b"</a.css>; rel=preload")]


@pytest.mark.parametrize("our_role", [wirl.SERVER, wirl.CLIENT], ids=["we-serve", "we-request"])
def test_header_blocks_that_churn_the_hpack_dynamic_table(our_role):
    """Varied fields both ways on 200 streams: h2 indexes them into its 4,096-byte table, reuses and evicts
    entries, and our decoder must follow; our literal-only blocks must decode on h2's side."""
    link = Link(our_role).start()
    for index in range(200):
        fields = [(b"x-field-%d" % ((index * 7 + k) % 23), b"v%d-" % index + b"abcdefghij" * ((index + k) % 30))
                  for k in range(1 + index % 9)]
        stream_id = link.open_exchange(b"/%d" % index, fields=fields)
        if our_role == wirl.SERVER:
            request = link.our(wirl.Request)[-1]
            assert (request.stream_id, request.headers) == (stream_id, fields + [(b"host", b"example.test")])
            link.ours.stream(stream_id).send_response(200, fields, end_stream=True)
            link.pump()
            response = link.peer_seen(h2.events.ResponseReceived)[-1]
            assert (response.stream_id, response.headers) == (stream_id, [(b":status", b"200")] + fields)
        else:
            request = link.peer_seen(h2.events.RequestReceived)[-1]
            assert (request.stream_id, request.headers[4:]) == (stream_id, fields)
            link.peer.send_headers(stream_id, [(b":status", b"200")] + fields, end_stream=True)
            link.pump()
            response = link.our(wirl.Response)[-1]
            assert (response.stream_id, response.headers) == (stream_id, fields)


def test_a_client_that_refuses_push_says_so_in_its_settings():
    link = Link(wirl.CLIENT).start()
    link.open_exchange(b"/")
    assert link.peer.remote_settings.enable_push == 0
