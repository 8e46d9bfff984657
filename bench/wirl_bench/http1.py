"""HTTP/1.1 workloads 1 to 4: server parsing, pipelining, response writing, client body receipt.

Each variant does the work a real user of that library must do to get the
same result through its public API; where a peer's API forces extra steps
(h11 will not read a second request on a connection before the first one is
answered), the wirl variant of that row does the same steps, so that the two
sides of every ratio do equivalent work.
"""

from __future__ import annotations

import collections
import os
from typing import Optional

from .harness import Row, Variant, Workload
from .peers import optional_import

import wirl

h11 = optional_import("h11")
httptools = optional_import("httptools")

# A page navigation as a current desktop browser sends it: 12 header fields
# in the browser's order and spelling.
BROWSER_GET = (
    b"GET /docs/getting-started.html?lang=en HTTP/1.1\r\n"
    b"Host: www.example.org\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0\r\n"
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    b"Accept-Language: en-US,en;q=0.5\r\n"
    b"Accept-Encoding: gzip, deflate, br, zstd\r\n"
    b"Connection: keep-alive\r\n"
    b"Upgrade-Insecure-Requests: 1\r\n"
    b"Sec-Fetch-Dest: document\r\n"
    b"Sec-Fetch-Mode: navigate\r\n"
    b"Sec-Fetch-Site: none\r\n"
    b"Sec-Fetch-User: ?1\r\n"
    b"Priority: u=0, i\r\n"
    b"\r\n"
)
BROWSER_GET_FIELDS = 12
# The one field every variant looks up by name (case-insensitively), as a
# server choosing a content coding would.
LOOKUP_NAME = b"accept-encoding"

PIPELINE_DEPTH = 100


def pipelined_requests(count: int) -> bytes:
    """`count` browser requests for different sub-resources, back to back in one buffer."""
    template = BROWSER_GET.replace(b"/docs/getting-started.html?lang=en", b"/assets/%d.js")
    return b"".join(template.replace(b"%d", str(i).encode()) for i in range(count))


# The smallest request a server can be asked to answer (workload 3).
TINY_GET = b"GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n"
# Workload 3's response: 6 header fields, Content-Length among them, 1 KiB body.
RESPONSE_BODY = bytes(range(256)) * 4
RESPONSE_FIELDS = [
    (b"Content-Type", b"text/html; charset=utf-8"),
    (b"Content-Length", b"%d" % len(RESPONSE_BODY)),
    (b"Date", b"Mon, 15 Dec 2025 02:00:00 GMT"),
    (b"Server", b"bench"),
    (b"Cache-Control", b"max-age=3600"),
    (b"ETag", b'"5f3c-1024"'),
]


def _missing(module, name: str) -> Optional[str]:
    return None if module is not None else f"{name} not installed"


# -- 1. one browser GET per operation ------------------------------------------


def _wirl_parse_one(request: bytes):
    def make():
        conn = wirl.H1Connection(wirl.SERVER)
        receive, next_event, cycle = conn.receive_data, conn.next_event, conn.start_next_cycle
        need_data = wirl.NEED_DATA

        def op():
            receive(request)
            event = next_event()
            event.headers.get(LOOKUP_NAME)
            while next_event() is not need_data:
                pass
            cycle()
            return event

        return op

    return make


def _h11_parse_one(request: bytes):
    # h11 refuses to read a second request before the first is answered, so a
    # parse-only loop needs a fresh connection per request; constructing one
    # costs about 1 us, a few percent of h11's parse time (BENCHMARKS.md).
    def make():
        Connection, SERVER, NEED_DATA = h11.Connection, h11.SERVER, h11.NEED_DATA

        def op():
            conn = Connection(SERVER)
            conn.receive_data(request)
            event = conn.next_event()
            for name, value in event.headers:  # h11 lower-cases names while parsing
                if name == LOOKUP_NAME:
                    break
            while conn.next_event() is not NEED_DATA:
                pass
            return event

        return op

    return make


class _HttptoolsCollector:
    """Collects each request's start line and fields through httptools' callbacks."""

    __slots__ = ("parser", "url", "headers", "complete")

    def __init__(self) -> None:
        self.parser = httptools.HttpRequestParser(self)
        self.url = b""
        self.headers: list = []
        self.complete: list = []

    def on_url(self, url: bytes) -> None:
        self.url += url

    def on_header(self, name: bytes, value: bytes) -> None:
        self.headers.append((name, value))

    def on_message_complete(self) -> None:
        parser = self.parser
        self.complete.append(
            (parser.get_method(), self.url, parser.get_http_version(), self.headers, parser.should_keep_alive())
        )
        self.url = b""
        self.headers = []


def _find_ignoring_case(headers, name: bytes):
    # httptools hands names over as they were on the wire.
    for field_name, value in headers:
        if field_name.lower() == name:
            return value
    return None


def _httptools_parse_one(request: bytes):
    def make():
        collector = _HttptoolsCollector()
        feed, complete = collector.parser.feed_data, collector.complete

        def op():
            feed(request)
            message = complete.pop()
            _find_ignoring_case(message[3], LOOKUP_NAME)
            return message

        return op

    return make


def browser_get() -> Workload:
    title = f"Server parses a browser GET ({BROWSER_GET_FIELDS} fields, one lookup by name)"
    return Workload(
        key="1",
        title=title,
        variants=[
            Variant("wirl", make=_wirl_parse_one(BROWSER_GET)),
            Variant("h11", make=_h11_parse_one(BROWSER_GET), skip=_missing(h11, "h11")),
            Variant("httptools", make=_httptools_parse_one(BROWSER_GET), skip=_missing(httptools, "httptools")),
        ],
        rows=[
            Row("1", title, "request", "wirl", "h11", 30.0, ">= 30x"),
            Row("1", title, "request", "wirl", "httptools", 2.0, ">= 2x"),
        ],
        describe={"request_bytes": len(BROWSER_GET), "fields": BROWSER_GET_FIELDS},
    )


# -- 2. 100 pipelined requests in one buffer -----------------------------------


def _wirl_pipeline(buffer: bytes, count: int, answer: bool):
    def make():
        conn = wirl.H1Connection(wirl.SERVER)
        receive, next_event, cycle = conn.receive_data, conn.next_event, conn.start_next_cycle
        send_response, end_message, data_to_send = conn.send_response, conn.end_message, conn.data_to_send
        need_data, Request = wirl.NEED_DATA, wirl.Request
        no_fields: list = []

        def op():
            receive(buffer)
            output = []
            for _ in range(count):
                event = next_event()
                assert type(event) is Request
                event.headers.get(LOOKUP_NAME)
                while next_event() is not need_data:
                    pass
                if answer:
                    send_response(204, no_fields)
                    end_message()
                    output.append(data_to_send())
                cycle()
            return output

        return op

    return make


def _h11_pipeline(buffer: bytes, count: int):
    def make():
        conn = h11.Connection(h11.SERVER)
        Request, Response, EndOfMessage = h11.Request, h11.Response, h11.EndOfMessage
        PAUSED, NEED_DATA = h11.PAUSED, h11.NEED_DATA

        def op():
            conn.receive_data(buffer)
            output = []
            for _ in range(count):
                event = conn.next_event()
                assert type(event) is Request
                for name, value in event.headers:
                    if name == LOOKUP_NAME:
                        break
                while True:  # EndOfMessage, then PAUSED (more buffered) or NEED_DATA (the last one)
                    event = conn.next_event()
                    if event is PAUSED or event is NEED_DATA:
                        break
                output.append(conn.send(Response(status_code=204, headers=[])))
                output.append(conn.send(EndOfMessage()))
                conn.start_next_cycle()
            return output

        return op

    return make


def _httptools_pipeline(buffer: bytes, count: int):
    def make():
        collector = _HttptoolsCollector()
        feed, complete = collector.parser.feed_data, collector.complete

        def op():
            feed(buffer)
            for message in complete:
                _find_ignoring_case(message[3], LOOKUP_NAME)
            assert len(complete) == count
            complete.clear()

        return op

    return make


def pipelined() -> Workload:
    count = PIPELINE_DEPTH
    buffer = pipelined_requests(count)
    title = f"{count} pipelined browser requests in one buffer"
    return Workload(
        key="2",
        title=title,
        variants=[
            Variant("wirl", make=_wirl_pipeline(buffer, count, answer=False), ops_per_call=count),
            Variant("wirl+204", make=_wirl_pipeline(buffer, count, answer=True), ops_per_call=count),
            Variant("h11+204", make=_h11_pipeline(buffer, count), ops_per_call=count, skip=_missing(h11, "h11")),
            Variant(
                "httptools", make=_httptools_pipeline(buffer, count), ops_per_call=count,
                skip=_missing(httptools, "httptools"),
            ),
        ],
        rows=[
            Row("2", title, "request", "wirl+204", "h11+204", 30.0, ">= 30x",
                note="both sides answer each request with a bare 204 (h11 cannot read the next one before)"),
            Row("2", title, "request", "wirl", "httptools", 2.0, ">= 2x"),
        ],
        describe={"buffer_bytes": len(buffer), "requests": count},
    )


# -- 3. writing a response -------------------------------------------------------


def _wirl_respond(write: bool):
    def make():
        conn = wirl.H1Connection(wirl.SERVER)
        receive, next_event, cycle = conn.receive_data, conn.next_event, conn.start_next_cycle
        send_response, send_data, end_message = conn.send_response, conn.send_data, conn.end_message
        data_to_send = conn.data_to_send
        need_data = wirl.NEED_DATA

        def op():
            receive(TINY_GET)
            while next_event() is not need_data:
                pass
            if write:
                send_response(200, RESPONSE_FIELDS)
                send_data(RESPONSE_BODY)
                end_message()
                out = data_to_send()
            else:
                out = None
            cycle()
            return out

        return op

    return make


def _h11_respond():
    def make():
        conn = h11.Connection(h11.SERVER)
        Response, Data, EndOfMessage = h11.Response, h11.Data, h11.EndOfMessage
        PAUSED, NEED_DATA = h11.PAUSED, h11.NEED_DATA

        def op():
            conn.receive_data(TINY_GET)
            while True:
                event = conn.next_event()
                if event is PAUSED or event is NEED_DATA:
                    break
            out = b"".join(
                (
                    conn.send(Response(status_code=200, headers=RESPONSE_FIELDS, reason=b"OK")),
                    conn.send(Data(data=RESPONSE_BODY)),
                    conn.send(EndOfMessage()),
                )
            )
            conn.start_next_cycle()
            return out

        return op

    return make


def _h11_request_only():
    def make():
        Connection, SERVER, NEED_DATA = h11.Connection, h11.SERVER, h11.NEED_DATA

        def op():
            conn = Connection(SERVER)
            conn.receive_data(TINY_GET)
            while conn.next_event() is not NEED_DATA:
                pass

        return op

    return make


def response_write() -> Workload:
    title = "Server writes a response (6 fields, Content-Length, 1 KiB body)"
    skip_h11 = _missing(h11, "h11")
    return Workload(
        key="3",
        title=title,
        variants=[
            Variant("wirl", make=_wirl_respond(write=True)),
            Variant("h11", make=_h11_respond(), skip=skip_h11),
            Variant("wirl:request only", make=_wirl_respond(write=False)),
            Variant("h11:request only", make=_h11_request_only(), skip=skip_h11),
        ],
        rows=[
            Row("3", title, "response", "wirl", "h11", 20.0, ">= 20x",
                note="each response answers a 2-line GET that both sides parse first (h11 needs a request to answer)"),
            Row("3", "  the 2-line GET alone (subtract for the write-only cost)", "request",
                "wirl:request only", "h11:request only"),
        ],
        describe={"body_bytes": len(RESPONSE_BODY), "fields": len(RESPONSE_FIELDS)},
    )


# -- 4. client receives a large Content-Length body ------------------------------


def _body_pieces(total: int, piece: int) -> tuple[bytes, list[bytes]]:
    # Distinct pieces, as a socket would deliver them: a variant that copies
    # reads cold memory as it would in a real transfer.
    content = os.urandom(total)
    pieces = [content[offset : offset + piece] for offset in range(0, total, piece)]
    head = (
        b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: application/octet-stream\r\n"
        b"Content-Length: %d\r\n"
        b"\r\n" % total
    )
    return head, pieces


REQUEST_FIELDS = [(b"Host", b"www.example.org"), (b"Accept", b"*/*")]


def _wirl_client_body(head: bytes, pieces: list[bytes], total: int):
    def make():
        CLIENT, H1Connection = wirl.CLIENT, wirl.H1Connection
        Data, Response, EndOfMessage = wirl.Data, wirl.Response, wirl.EndOfMessage

        def op():
            conn = H1Connection(CLIENT)
            conn.send_request(b"GET", b"/large.bin", b"1.1", REQUEST_FIELDS)
            conn.end_message()
            conn.data_to_send()
            receive, next_event = conn.receive_data, conn.next_event
            receive(head)
            assert type(next_event()) is Response
            parts = []
            append = parts.append
            for piece in pieces:
                receive(piece)
                while True:
                    event = next_event()
                    if type(event) is Data:
                        append(event.data)
                    else:
                        break
            assert type(event) is EndOfMessage
            return parts

        return op

    return make


def _wirl_client_body_receive_event(head: bytes, pieces: list[bytes], total: int):
    def make():
        CLIENT, H1Connection = wirl.CLIENT, wirl.H1Connection
        Data, Response, EndOfMessage = wirl.Data, wirl.Response, wirl.EndOfMessage

        def op():
            conn = H1Connection(CLIENT)
            conn.send_request(b"GET", b"/large.bin", b"1.1", REQUEST_FIELDS)
            conn.end_message()
            conn.data_to_send()
            receive_event, next_event = conn.receive_event, conn.next_event
            assert type(receive_event(head)) is Response
            parts = []
            append = parts.append
            for piece in pieces:
                event = receive_event(piece)
                while type(event) is Data:
                    append(event.data)
                    event = next_event()
            assert type(event) is EndOfMessage
            return parts

        return op

    return make


def _wirl_client_body_one_call(head: bytes, pieces: list[bytes], total: int):
    # receive_event() is receive_data() then next_event(): a caller that
    # feeds a piece while an event of the previous piece is still queued
    # gets that event first, so nothing is lost by asking only once per
    # piece. The loop drains the queue when an event is not Data, and at
    # the end of the input.
    def make():
        CLIENT, H1Connection = wirl.CLIENT, wirl.H1Connection
        Data, Response, EndOfMessage, NEED_DATA = wirl.Data, wirl.Response, wirl.EndOfMessage, wirl.NEED_DATA

        def op():
            conn = H1Connection(CLIENT)
            conn.send_request(b"GET", b"/large.bin", b"1.1", REQUEST_FIELDS)
            conn.end_message()
            conn.data_to_send()
            receive_event, next_event = conn.receive_event, conn.next_event
            assert type(receive_event(head)) is Response
            parts = []
            append = parts.append
            for piece in pieces:
                event = receive_event(piece)
                if type(event) is Data:
                    append(event.data)
                elif event is not NEED_DATA:
                    raise AssertionError(event)
            event = next_event()
            while type(event) is Data:
                append(event.data)
                event = next_event()
            assert type(event) is EndOfMessage
            return parts

        return op

    return make


def _h11_client_body(head: bytes, pieces: list[bytes], total: int):
    def make():
        Connection, CLIENT = h11.Connection, h11.CLIENT
        Request, Data, Response, EndOfMessage = h11.Request, h11.Data, h11.Response, h11.EndOfMessage

        def op():
            conn = Connection(CLIENT, max_incomplete_event_size=1 << 20)
            conn.send(Request(method=b"GET", target=b"/large.bin", headers=REQUEST_FIELDS))
            conn.send(EndOfMessage())
            conn.receive_data(head)
            assert type(conn.next_event()) is Response
            parts = []
            append = parts.append
            for piece in pieces:
                conn.receive_data(piece)
                while True:
                    event = conn.next_event()
                    if type(event) is Data:
                        append(event.data)
                    else:
                        break
            assert type(event) is EndOfMessage
            return parts

        return op

    return make


def _floor(pieces: list[bytes]):
    def make():
        def op():
            parts = []
            append = parts.append
            for piece in pieces:
                append(piece)
            return parts

        return op

    return make


def _one_call_floor(pieces: list[bytes]):
    # One call into a trivial C method per piece, plus the append: what any
    # API that takes each piece in a call of its own costs at the least.
    def make():
        def op():
            box = collections.deque(maxlen=1)
            put = box.append
            parts = []
            append = parts.append
            for piece in pieces:
                put(piece)
                append(piece)
            return parts

        return op

    return make


def _api_shape_floor(pieces: list[bytes]):
    # The interpreter's own cost of the receive/next_event/next_event call
    # pattern with no protocol work behind it: three calls into trivial C
    # methods plus the append, per piece.
    def make():
        def op():
            box = collections.deque(maxlen=1)
            put, take, count = box.append, box.pop, box.__len__
            parts = []
            append = parts.append
            for piece in pieces:
                put(piece)
                append(take())
                count()
            return parts

        return op

    return make


def _receive_event_loop_floor(head: bytes, pieces: list[bytes]):
    # The judged receive_event loop, call for call, with no protocol work
    # behind its calls: "receive_event" looks the piece's Data event up in a
    # dict (events wirl built beforehand, untimed) and "next_event" is a
    # trivial C method returning an object that is not a Data event. What the
    # loop's own shape costs in the interpreter; no API that must be asked
    # once per piece and once more for the end of the piece can cost less.
    def make():
        Data = wirl.Data
        conn = wirl.H1Connection(wirl.CLIENT)
        conn.send_request(b"GET", b"/large.bin", b"1.1", REQUEST_FIELDS)
        conn.end_message()
        conn.receive_event(head)
        events = {piece: conn.receive_event(piece) for piece in pieces}
        assert all(type(event) is Data for event in events.values())

        def op():
            receive_event, next_event = events.__getitem__, (0).bit_length
            parts = []
            append = parts.append
            for piece in pieces:
                event = receive_event(piece)
                while type(event) is Data:
                    append(event.data)
                    event = next_event()
            return parts

        return op

    return make


def client_body(total: int, piece: int) -> Workload:
    head, pieces = _body_pieces(total, piece)
    size = f"{total // (1 << 20)} MiB" if total >= 1 << 20 else f"{total // 1024} KiB"
    title = f"Client receives a {size} Content-Length body in {piece // 1024} KiB pieces"
    unit = f"{size} body"
    return Workload(
        key="4",
        title=title,
        variants=[
            Variant("wirl", make=_wirl_client_body(head, pieces, total)),
            Variant("h11", make=_h11_client_body(head, pieces, total), skip=_missing(h11, "h11")),
            Variant("floor", make=_floor(pieces)),
            Variant("wirl:receive_event", make=_wirl_client_body_receive_event(head, pieces, total)),
            Variant("wirl:receive_event once", make=_wirl_client_body_one_call(head, pieces, total)),
            Variant("floor:1 C call/piece", make=_one_call_floor(pieces)),
            Variant("floor:3 C calls/piece", make=_api_shape_floor(pieces)),
            Variant("floor:receive_event loop", make=_receive_event_loop_floor(head, pieces)),
        ],
        rows=[
            Row("4", title, unit, "wirl", "h11", 10.0, ">= 10x"),
            # The floor any API that takes each piece in a call of its own can
            # reach: the append loop plus one trivial C call per piece.
            Row("4", "  wirl via receive_event() against the one-call floor", unit, "wirl:receive_event",
                "floor:1 C call/piece", 1 / 1.5, ">= 0.67x (receive_event within 1.5x of the one-call floor)",
                note="floor: a Python loop appending each piece to a list after one trivial C call with it"),
            Row("4", "  same, wirl via receive_event() asked once per piece", unit, "wirl:receive_event once",
                "floor:1 C call/piece",
                note="informational: a piece's events drained only when one is not Data, and at the end"),
            Row("4", "  same, wirl via receive_data() and next_event()", unit, "wirl", "floor:1 C call/piece",
                note="informational"),
            Row("4", "  the append-only loop against the one-call floor", unit, "floor", "floor:1 C call/piece",
                note="informational: what one call per piece costs over appending alone"),
            Row("4", "  the API's call pattern (3 trivial C calls per piece) against the one-call floor", unit,
                "floor:3 C calls/piece", "floor:1 C call/piece",
                note="informational: what the receive_data/next_event/next_event pattern alone costs"),
            Row("4", "  the receive_event loop with no protocol work (trivial C calls) against the one-call floor",
                unit, "floor:receive_event loop", "floor:1 C call/piece",
                note="informational: the least the judged loop's shape can cost"),
            Row("4", "  wirl via receive_event() against that loop with no protocol work", unit,
                "wirl:receive_event", "floor:receive_event loop",
                note="informational: what wirl's own work adds to the judged loop"),
        ],
        describe={"body_bytes": total, "piece_bytes": piece, "pieces": len(pieces)},
    )


def workloads(quick: bool) -> list[Workload]:
    body_total = (1 << 20) if quick else (16 << 20)
    return [browser_get(), pipelined(), response_write(), client_body(body_total, 64 * 1024)]
