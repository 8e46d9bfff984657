"""HPACK and HTTP/2 workloads 5 to 7.

wirl's HTTP/2 side runs only when the installed build has ``wirl.H2Connection``;
otherwise its rows are reported as "skipped (HTTP/2 not built)". The HPACK
peer is still measured then, so that the C++ decoder micro-benchmark has a
figure to stand beside.

wirl has no public Python HPACK decoder, so workload 5 measures its decoder
through HTTP/2 connections: every story block is wrapped in a HEADERS frame
and fed, in story order, to one connection per story (a server for request
stories, a client with the streams already open for response stories). That
path does more than decoding (frame parsing, HTTP/2 field validation, events,
resetting each stream to stay under the concurrent-stream limit); the C++
micro-benchmark in bench/ measures the decoder alone.
"""

from __future__ import annotations

from typing import Optional

from . import h2_frames, hpack_stories
from .harness import Row, Variant, Workload
from .peers import optional_import

import wirl

hpack = optional_import("hpack")
h2_connection = optional_import("h2.connection")
h2_config = optional_import("h2.config")
h2_events = optional_import("h2.events")

HTTP2_NOT_BUILT = "HTTP/2 not built"


def wirl_has_http2() -> bool:
    return hasattr(wirl, "H2Connection")


def _skip_wirl_http2() -> Optional[str]:
    return None if wirl_has_http2() else HTTP2_NOT_BUILT


def _skip_h2() -> Optional[str]:
    return None if h2_connection is not None and h2_config is not None else "h2 not installed"


# -- 5. HPACK stories ---------------------------------------------------------------

AUTHORITY = b"www.example.org"


def _story_input(story: hpack_stories.Story) -> bytes:
    """The peer's bytes carrying the story: its blocks as HEADERS frames on consecutive streams.

    Request blocks end their stream (GET-like requests without a body).
    Response blocks do not: many of them declare a Content-Length, and ending
    the stream right after such a head would make it malformed.
    """
    end_stream = not story.is_response
    frames = [h2_frames.header_block(1 + 2 * i, block, end_stream) for i, block in enumerate(story.blocks)]
    if story.is_response:
        return h2_frames.empty_settings() + b"".join(frames)
    return h2_frames.CLIENT_PREFACE + h2_frames.empty_settings() + b"".join(frames)


def _wirl_story_connection(story: hpack_stories.Story):
    """A connection ready to receive the story: a server, or a client whose request streams are open."""
    if not story.is_response:
        return wirl.H2Connection(wirl.SERVER)
    conn = wirl.H2Connection(wirl.CLIENT)
    conn.initiate_connection()
    for _ in story.blocks:
        conn.send_request(b"GET", b"/", b"2", [(b"host", AUTHORITY)]).end_message()
    conn.data_to_send()
    return conn


def _wirl_hpack_prepare(stories: list[hpack_stories.Story], inputs: list[bytes], counts: Optional[dict] = None):
    def prepare():
        connections = [_wirl_story_connection(story) for story in stories]
        Request, Response, RstStream, need_data = wirl.Request, wirl.Response, wirl.RstStream, wirl.NEED_DATA

        def op():
            delivered = refused = 0
            for conn, data in zip(connections, inputs):
                conn.receive_data(data)
                next_event, stream = conn.next_event, conn.stream
                while True:
                    event = next_event()
                    if event is need_data:
                        break
                    kind = type(event)
                    if kind is Request:
                        # Answering each request (a bare 200 ending the
                        # stream) keeps the server under its concurrent-stream
                        # limit, as a real server would.
                        stream(event.stream_id).send_response(200, None, True)
                        delivered += 1
                    elif kind is Response:
                        delivered += 1
                    elif kind is RstStream:
                        refused += 1
                conn.data_to_send()
            if counts is not None:
                counts["delivered_as_events"] = delivered
                counts["refused_by_http2_rules"] = refused

        return op

    return prepare


def _hpack_prepare(stories: list[hpack_stories.Story]):
    def prepare():
        decoders = [hpack.Decoder() for _ in stories]

        def op():
            for decoder, story in zip(decoders, stories):
                decode = decoder.decode
                for block in story.blocks:
                    decode(block, raw=True)

        return op

    return prepare


def _accepted_whole(story: hpack_stories.Story) -> bool:
    """Whether one H2Connection takes the whole story without failing the connection.

    Response stories whose blocks carry fields HTTP/2 forbids (Connection,
    Keep-Alive, Transfer-Encoding) make the client reset each such stream;
    more than 256 of those on one connection trip its flood limit.
    """
    try:
        _wirl_hpack_prepare([story], [_story_input(story)])()()
    except wirl.RemoteProtocolError:
        return False
    return True


def hpack_workload(stories: list[hpack_stories.Story]) -> Workload:
    blocks = sum(len(s.blocks) for s in stories)
    title = f"HPACK: decode all {blocks} blocks of {len(stories)} stories, in order per story"
    describe = {
        "stories": len(stories),
        "request_stories": sum(not s.is_response for s in stories),
        "response_stories": sum(s.is_response for s in stories),
        "blocks": blocks,
        "wire_bytes": sum(s.wire_bytes for s in stories),
    }
    skip_wirl = _skip_wirl_http2()
    skip_hpack = None if hpack is not None else "hpack not installed"
    variants = [Variant("hpack", prepare=_hpack_prepare(stories), ops_per_call=blocks, skip=skip_hpack)]
    rows = []
    h2_title = "HPACK through wirl's H2Connection (stories one connection accepts whole)"
    if skip_wirl is None:
        accepted = [s for s in stories if _accepted_whole(s)]
        accepted_blocks = sum(len(s.blocks) for s in accepted)
        inputs = [_story_input(s) for s in accepted]
        counts: dict = {}
        _wirl_hpack_prepare(accepted, inputs, counts)()()  # one untimed pass to count outcomes
        describe["h2connection_path"] = {
            "how": "blocks as HEADERS frames on consecutive streams, one connection per story "
            "(server for request stories, client with the streams open for response stories)",
            "stories": len(accepted),
            "blocks": accepted_blocks,
            "excluded_stories": [s.name for s in stories if s not in accepted],
            **counts,
        }
        h2_title = f"HPACK through wirl's H2Connection: {accepted_blocks} blocks of {len(accepted)} stories"
        variants += [
            Variant("wirl:H2Connection", prepare=_wirl_hpack_prepare(accepted, inputs), ops_per_call=accepted_blocks),
            Variant("hpack:same blocks", prepare=_hpack_prepare(accepted), ops_per_call=accepted_blocks,
                    skip=skip_hpack),
        ]
    rows.append(
        Row("5", h2_title, "block", "wirl:H2Connection", "hpack:same blocks", 30.0, ">= 30x",
            note="wirl's figure includes HTTP/2 framing, field validation and events; hpack only decodes")
    )
    return Workload(
        key="5",
        title=title,
        variants=variants if skip_wirl is None else variants + [Variant("wirl:H2Connection", skip=skip_wirl)],
        rows=rows,
        max_seconds=40.0,
        describe=describe,
    )


# -- 6. HTTP/2 server: 100 requests on one connection --------------------------------

REQUEST_COUNT = 100
RESPONSE_BODY = bytes(range(256)) * 4
RESPONSE_FIELDS = [
    (b"content-type", b"text/html; charset=utf-8"),
    (b"content-length", b"%d" % len(RESPONSE_BODY)),
    (b"date", b"Mon, 15 Dec 2025 02:00:00 GMT"),
    (b"server", b"bench"),
    (b"cache-control", b"max-age=3600"),
    (b"etag", b'"5f3c-1024"'),
]


def _request_fields(i: int) -> list[tuple[bytes, bytes]]:
    return [
        (b":method", b"GET"),
        (b":scheme", b"https"),
        (b":authority", AUTHORITY),
        (b":path", b"/assets/%d.js" % i),
        (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0"),
        (b"accept", b"*/*"),
        (b"accept-language", b"en-US,en;q=0.5"),
        (b"accept-encoding", b"gzip, deflate, br, zstd"),
        (b"referer", b"https://www.example.org/docs/getting-started.html"),
        (b"sec-fetch-dest", b"script"),
        (b"sec-fetch-mode", b"no-cors"),
        (b"sec-fetch-site", b"same-origin"),
        (b"priority", b"u=2"),
    ]


def client_bytes_for_requests(count: int) -> bytes:
    """A client's whole output for `count` GET requests: preface, SETTINGS, a window bump, HEADERS.

    Produced once by h2's client (the same bytes feed both servers). The
    connection-level WINDOW_UPDATE lets the server send all bodies without
    waiting, as a browser's initial window bump does.
    """
    conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True, header_encoding=None))
    conn.initiate_connection()
    conn.increment_flow_control_window(1 << 20)
    for i in range(count):
        conn.send_headers(1 + 2 * i, _request_fields(i), end_stream=True)
    return conn.data_to_send()


def _wirl_server(data: bytes, count: int):
    def make():
        H2Connection, SERVER = wirl.H2Connection, wirl.SERVER
        Request, need_data = wirl.Request, wirl.NEED_DATA

        def op():
            conn = H2Connection(SERVER)
            conn.initiate_connection()
            conn.receive_data(data)
            next_event, stream = conn.next_event, conn.stream
            answered = 0
            while True:
                event = next_event()
                if event is need_data:
                    break
                if type(event) is Request:
                    s = stream(event.stream_id)
                    s.send_response(200, RESPONSE_FIELDS)
                    s.send_data(RESPONSE_BODY)
                    s.end_message()
                    answered += 1
            out = conn.data_to_send()
            assert answered == count
            return out

        return op

    return make


def _h2_server(data: bytes, count: int):
    def make():
        H2Connection, H2Configuration = h2_connection.H2Connection, h2_config.H2Configuration
        RequestReceived = h2_events.RequestReceived
        status = [(b":status", b"200")]

        def op():
            conn = H2Connection(H2Configuration(client_side=False, header_encoding=None))
            conn.initiate_connection()
            answered = 0
            for event in conn.receive_data(data):
                if type(event) is RequestReceived:
                    conn.send_headers(event.stream_id, status + RESPONSE_FIELDS)
                    conn.send_data(event.stream_id, RESPONSE_BODY, end_stream=True)
                    answered += 1
            out = conn.data_to_send()
            assert answered == count
            return out

        return op

    return make


def server_workload() -> Workload:
    title = f"HTTP/2 server: {REQUEST_COUNT} requests on one connection, 6-field head + 1 KiB body each"
    rows = [Row("6", title, "request", "wirl", "h2", 30.0, ">= 30x")]
    skip = _skip_wirl_http2() or _skip_h2()
    if skip is not None:
        return Workload(key="6", title=title, variants=[], rows=rows, skip=skip)
    data = client_bytes_for_requests(REQUEST_COUNT)
    return Workload(
        key="6",
        title=title,
        variants=[
            Variant("wirl", make=_wirl_server(data, REQUEST_COUNT), ops_per_call=REQUEST_COUNT),
            Variant("h2", make=_h2_server(data, REQUEST_COUNT), ops_per_call=REQUEST_COUNT),
        ],
        rows=rows,
        describe={"client_bytes": len(data), "requests": REQUEST_COUNT},
    )


# -- 7. HTTP/2 bulk transfer ---------------------------------------------------------

MAX_ROUND_TRIPS = 1 << 20  # a stuck exchange fails the workload instead of spinning


def _wirl_bulk(payload: bytes):
    total = len(payload)

    def make():
        H2Connection, CLIENT, SERVER = wirl.H2Connection, wirl.CLIENT, wirl.SERVER
        Request, Data, EndOfMessage, need_data = wirl.Request, wirl.Data, wirl.EndOfMessage, wirl.NEED_DATA
        length_field = [(b"content-length", b"%d" % total)]

        def op():
            client, server = H2Connection(CLIENT), H2Connection(SERVER)
            client.initiate_connection()
            client.send_request(b"GET", b"/bulk", b"2", [(b"host", AUTHORITY)]).end_message()
            server.receive_data(client.data_to_send())
            stream = None
            while (event := server.next_event()) is not need_data:
                if type(event) is Request:
                    stream = server.stream(event.stream_id)
            stream.send_response(200, length_field)
            stream.send_data(payload)
            stream.end_message()
            received, done = 0, False
            for _ in range(MAX_ROUND_TRIPS):
                out = server.data_to_send()
                if out:
                    client.receive_data(out)
                while (event := client.next_event()) is not need_data:
                    kind = type(event)
                    if kind is Data:
                        received += len(event.data)
                    elif kind is EndOfMessage:
                        done = True
                back = client.data_to_send()
                if back:
                    server.receive_data(back)
                while server.next_event() is not need_data:
                    pass
                if done:
                    break
            assert done and received == total, (done, received)

        return op

    return make


def _wirl_bulk_windowed(payload: bytes):
    """wirl driven like the h2 loop: the application sends only what the send windows allow."""
    total = len(payload)

    def make():
        H2Connection, CLIENT, SERVER = wirl.H2Connection, wirl.CLIENT, wirl.SERVER
        Request, Data, EndOfMessage, need_data = wirl.Request, wirl.Data, wirl.EndOfMessage, wirl.NEED_DATA
        length_field = [(b"content-length", b"%d" % total)]

        def op():
            client, server = H2Connection(CLIENT), H2Connection(SERVER)
            client.initiate_connection()
            client.send_request(b"GET", b"/bulk", b"2", [(b"host", AUTHORITY)]).end_message()
            server.receive_data(client.data_to_send())
            stream = None
            while (event := server.next_event()) is not need_data:
                if type(event) is Request:
                    stream = server.stream(event.stream_id)
            stream.send_response(200, length_field)
            sent = received = 0
            done = False
            for _ in range(MAX_ROUND_TRIPS):
                if sent < total:
                    size = min(stream.send_window, server.send_window, total - sent)
                    if size > 0:
                        stream.send_data(payload[sent : sent + size])
                        sent += size
                        if sent == total:
                            stream.end_message()
                out = server.data_to_send()
                if out:
                    client.receive_data(out)
                while (event := client.next_event()) is not need_data:
                    kind = type(event)
                    if kind is Data:
                        received += len(event.data)
                    elif kind is EndOfMessage:
                        done = True
                back = client.data_to_send()
                if back:
                    server.receive_data(back)
                while server.next_event() is not need_data:
                    pass
                if done:
                    break
            assert done and received == total, (done, received)

        return op

    return make


def _h2_bulk(payload: bytes):
    total = len(payload)

    def make():
        H2Connection, H2Configuration = h2_connection.H2Connection, h2_config.H2Configuration
        DataReceived, StreamEnded = h2_events.DataReceived, h2_events.StreamEnded
        request = [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", AUTHORITY), (b":path", b"/bulk")]
        response = [(b":status", b"200"), (b"content-length", b"%d" % total)]
        view = memoryview(payload)

        def op():
            client = H2Connection(H2Configuration(client_side=True, header_encoding=None))
            server = H2Connection(H2Configuration(client_side=False, header_encoding=None))
            client.initiate_connection()
            server.initiate_connection()
            client.send_headers(1, request, end_stream=True)
            server.receive_data(client.data_to_send())
            server.send_headers(1, response)
            sent = received = 0
            done = False
            for _ in range(MAX_ROUND_TRIPS):
                while sent < total:
                    size = min(server.local_flow_control_window(1), server.max_outbound_frame_size, total - sent)
                    if size <= 0:
                        break
                    server.send_data(1, view[sent : sent + size], end_stream=sent + size == total)
                    sent += size
                out = server.data_to_send()
                if out:
                    for event in client.receive_data(out):
                        kind = type(event)
                        if kind is DataReceived:
                            received += len(event.data)
                            client.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        elif kind is StreamEnded:
                            done = True
                back = client.data_to_send()
                if back:
                    server.receive_data(back)
                if done:
                    break
            assert done and received == total, (done, received)

        return op

    return make


def bulk_workload(total: int) -> Workload:
    size = f"{total >> 20} MiB"
    title = f"HTTP/2 bulk: {size} on one stream, in-memory client and server, window updates included"
    rows = [
        Row("7", title, f"{size} transfer", "wirl", "h2", 20.0, ">= 20x",
            note="wirl: the whole body handed to send_data at once; the engine parks it and sends as windows open"),
        Row("7", "  same, wirl sending only what the windows allow (as the h2 loop does)", f"{size} transfer",
            "wirl:windowed sends", "h2", note="informational"),
    ]
    skip = _skip_wirl_http2() or _skip_h2()
    if skip is not None:
        return Workload(key="7", title=title, variants=[], rows=rows, skip=skip)
    payload = bytes(range(256)) * (total // 256)
    return Workload(
        key="7",
        title=title,
        variants=[
            Variant("wirl", make=_wirl_bulk(payload)),
            Variant("h2", make=_h2_bulk(payload)),
            Variant("wirl:windowed sends", make=_wirl_bulk_windowed(payload)),
        ],
        rows=rows,
        max_seconds=25.0,
        describe={"payload_bytes": total, "initial_windows": 65535},
    )


def workloads(quick: bool, hpack_directory: Optional[str] = None) -> list[Workload]:
    directory = hpack_directory or hpack_stories.default_directory()
    stories = hpack_stories.load(directory, limit_per_encoder=2 if quick else None)
    bulk_total = (4 << 20) if quick else (64 << 20)
    return [hpack_workload(stories), server_workload(), bulk_workload(bulk_total)]
