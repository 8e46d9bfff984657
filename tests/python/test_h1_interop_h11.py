"""HTTP/1.1 interoperability with h11 as a black-box peer, in both directions.

Each side sits behind a small adapter with the same surface (send a head,
data, the end of a message; receive normalised events), so one driver runs
every case of one table for "our client / h11 server" and "h11 client / our
server". Bytes travel in memory, whole or in 7-byte pieces, or through a real
loopback TCP connection.
"""

from __future__ import annotations

import socket
import threading
from collections import deque
from dataclasses import dataclass
from http import HTTPStatus

import h11
import pytest

import wirl

Fields = tuple[tuple[bytes, bytes], ...]
HOST = (b"Host", b"interop.test")


# -- endpoints --------------------------------------------------------------


class WirlEnd:
    """Our H1Connection behind the common adapter surface."""

    name = "wirl"

    def __init__(self, role: int) -> None:
        self.conn = wirl.H1Connection(role)
        self.inbox: deque = deque()

    def out(self) -> bytes:
        return self.conn.data_to_send()

    def feed(self, data: bytes) -> None:
        self.conn.receive_data(data)
        self._pull()

    def _pull(self) -> None:
        while True:
            event = self.conn.next_event()
            if event is wirl.NEED_DATA:
                return
            if type(event) is wirl.Request:
                self.inbox.append(("request", event.method, event.target, list(event.headers), event.expect_continue))
                if event.end_stream:  # a bodyless request has no EndOfMessage of its own
                    self.inbox.append(("end", []))
            elif type(event) is wirl.Response:
                if event.status_code < 200:
                    self.inbox.append(("interim", event.status_code))
                else:
                    self.inbox.append(("response", event.status_code, event.reason, list(event.headers)))
            elif type(event) is wirl.Data:
                self.inbox.append(("data", event.data))
            elif type(event) is wirl.EndOfMessage:
                self.inbox.append(("end", list(event.trailers)))
            else:
                self.inbox.append(("closed",))
                return

    def send_request(self, method, target, headers) -> None:
        self.conn.send_request(method, target, b"1.1", list(headers))

    def send_response(self, status, headers) -> None:
        self.conn.send_response(status, list(headers))

    def send_interim(self, status, headers=()) -> None:
        self.conn.send_informational(status, list(headers))

    def send_data(self, data) -> None:
        self.conn.send_data(data)

    def end(self, trailers) -> None:
        self.conn.end_message(list(trailers))

    def wants_keep_alive(self) -> bool:
        return not self.conn.should_close()

    def next_cycle(self) -> None:
        self.conn.start_next_cycle()
        self._pull()

    def take_leftover(self) -> bytes:
        """Finish a pipelined response; later responses stay buffered inside the connection."""
        self.next_cycle()
        return b""


class H11End:
    """An h11 connection behind the same surface."""

    name = "h11"

    def __init__(self, role: int) -> None:
        self.conn = h11.Connection(h11.SERVER if role == wirl.SERVER else h11.CLIENT)
        self.inbox: deque = deque()
        self.pending = bytearray()

    def out(self) -> bytes:
        data = bytes(self.pending)
        self.pending.clear()
        return data

    def feed(self, data: bytes) -> None:
        self.conn.receive_data(data)
        self._pull()

    def _pull(self) -> None:
        while True:
            event = self.conn.next_event()
            if event in (h11.NEED_DATA, h11.PAUSED):
                return
            if type(event) is h11.Request:
                waiting = self.conn.they_are_waiting_for_100_continue
                self.inbox.append(("request", event.method, event.target, list(event.headers), waiting))
            elif type(event) is h11.InformationalResponse:
                self.inbox.append(("interim", event.status_code))
            elif type(event) is h11.Response:
                self.inbox.append(("response", event.status_code, event.reason, list(event.headers)))
            elif type(event) is h11.Data:
                self.inbox.append(("data", bytes(event.data)))
            elif type(event) is h11.EndOfMessage:
                self.inbox.append(("end", list(event.headers)))
            else:
                self.inbox.append(("closed",))
                return

    def _send(self, event) -> None:
        self.pending += self.conn.send(event)

    def send_request(self, method, target, headers) -> None:
        self._send(h11.Request(method=method, target=target, headers=list(headers)))

    def send_response(self, status, headers, reason: bytes | None = None) -> None:
        if reason is None:
            reason = HTTPStatus(status).phrase.encode()
        self._send(h11.Response(status_code=status, headers=list(headers), reason=reason))

    def send_interim(self, status, headers=()) -> None:
        self._send(h11.InformationalResponse(status_code=status, headers=list(headers)))

    def send_data(self, data) -> None:
        self._send(h11.Data(data=data))

    def end(self, trailers) -> None:
        self._send(h11.EndOfMessage(headers=list(trailers)))

    def wants_keep_alive(self) -> bool:
        return h11.MUST_CLOSE not in (self.conn.our_state, self.conn.their_state)

    def next_cycle(self) -> None:
        self.conn.start_next_cycle()
        self._pull()

    def take_leftover(self) -> bytes:
        """A one-shot client: hand the bytes after its response to the next client."""
        return bytes(self.conn.trailing_data[0])


PAIRINGS = {
    "wirl-client/h11-server": (WirlEnd, H11End),
    "h11-client/wirl-server": (H11End, WirlEnd),
}


# -- transports -------------------------------------------------------------


class MemoryPipe:
    """Moves bytes between two endpoints in memory, optionally in fixed-size pieces."""

    def __init__(self, piece: int | None = None) -> None:
        self.piece = piece

    def transfer(self, source, destination) -> None:
        data = source.out()
        step = self.piece or len(data) or 1
        for start in range(0, len(data), step):
            destination.feed(data[start : start + step])

    def close(self) -> None:
        pass


class LoopbackPipe:
    """Moves bytes through a real TCP connection on 127.0.0.1, fed to the peer as the kernel splits them."""

    def __init__(self, client, server) -> None:
        with socket.create_server(("127.0.0.1", 0)) as listener:
            listener.settimeout(5)
            client_socket = socket.create_connection(listener.getsockname(), timeout=5)
            server_socket, _ = listener.accept()
        server_socket.settimeout(5)
        self.sockets = {id(client): client_socket, id(server): server_socket}

    def transfer(self, source, destination) -> None:
        data = source.out()
        # Write from a helper thread so a large message cannot fill the socket
        # buffers while this thread is not yet reading.
        writer = threading.Thread(target=self.sockets[id(source)].sendall, args=(data,))
        writer.start()
        received = 0
        try:
            while received < len(data):
                chunk = self.sockets[id(destination)].recv(65536)
                assert chunk, "the loopback connection closed early"
                received += len(chunk)
                destination.feed(chunk)
        finally:
            writer.join(5)

    def close(self) -> None:
        for sock in self.sockets.values():
            sock.close()


# -- the case table ---------------------------------------------------------


@dataclass(frozen=True)
class Message:
    headers: Fields = ()
    body: tuple[bytes, ...] = ()
    trailers: Fields = ()


@dataclass(frozen=True)
class Case:
    name: str
    method: bytes
    target: bytes
    request: Message
    status: int
    response: Message
    # Bodyless by status or method: the declared length is not sent.
    response_body_expected: bool = True
    expect_continue: bool = False


CHUNKED = ((b"Transfer-Encoding", b"chunked"),)
BIG_PIECES = tuple(bytes([i]) * 8192 for i in range(8))

CASES = [
    Case("get-content-length", b"GET", b"/", Message(((b"Accept", b"*/*"),)),
         200, Message(((b"Content-Type", b"text/plain"), (b"Content-Length", b"11")), (b"hello world",))),
    Case("post-content-length", b"POST", b"/submit?x=1&y=2",
         Message(((b"Content-Type", b"application/json"), (b"Content-Length", b"14")), (b'{"a": [1, 2]}\n',)),
         201, Message(((b"Location", b"/submit/1"), (b"Content-Length", b"0")))),
    Case("chunked-both-ways-with-trailers", b"PUT", b"/upload",
         Message(CHUNKED, (b"first ", b"", b"second ", b"third"), ((b"X-Checksum", b"abc123"), (b"X-Parts", b"3"))),
         200, Message(CHUNKED, (b"stored", b" in ", b"two places"), ((b"X-Result", b"ok"),))),
    Case("empty-chunked-bodies", b"POST", b"/empty", Message(CHUNKED), 200, Message(CHUNKED)),
    Case("head", b"HEAD", b"/resource", Message(),
         200, Message(((b"Content-Length", b"11"), (b"ETag", b'"r1"'))), response_body_expected=False),
    Case("no-content", b"DELETE", b"/item/7", Message(),
         204, Message(((b"X-Deleted", b"1"),)), response_body_expected=False),
    Case("not-modified", b"GET", b"/cached", Message(((b"If-None-Match", b'"v1"'),)),
         304, Message(((b"ETag", b'"v1"'), (b"Content-Length", b"5"))), response_body_expected=False),
    Case("expect-continue-content-length", b"POST", b"/big-upload",
         Message(((b"Content-Length", b"5000"), (b"Expect", b"100-continue")), (b"x" * 1000, b"y" * 4000)),
         200, Message(((b"Content-Length", b"2"),), (b"ok",)), expect_continue=True),
    Case("expect-continue-chunked", b"PUT", b"/stream-upload",
         Message((*CHUNKED, (b"Expect", b"100-continue")), (b"part one, ", b"part two"), ((b"X-Sum", b"18"),)),
         202, Message(((b"Content-Length", b"8"),), (b"accepted",)), expect_continue=True),
    Case("large-chunked-response", b"GET", b"/large", Message(),
         200, Message(CHUNKED, BIG_PIECES, ((b"X-Total", b"65536"),))),
    # No framing fields and no body: a body running until close would swallow
    # the next response on the connection (RFC 9112 §6.3), so the length is said.
    Case("no-framing-fields", b"GET", b"/bare", Message(), 200, Message(((b"X-Bare", b"1"),))),
    Case("unusual-field-values", b"GET", b"/fields",
         Message(((b"X-Spaces", b"a  b\tc"), (b"X-Opaque", b"caf\xc3\xa9"), (b"X-Empty", b""),
                  (b"X-Repeated", b"1"), (b"X-Repeated", b"2"))),
         200, Message(((b"Set-Cookie", b"a=1"), (b"Set-Cookie", b"b=2"), (b"Content-Length", b"3")), (b"abc",))),
]

# HEAD included: each pipelined response is framed by the request it answers.
PIPELINE_CASES = [case for case in CASES if not case.expect_continue]


# -- the driver -------------------------------------------------------------


def take(endpoint, kind):
    assert endpoint.inbox, f"{endpoint.name} has no event; expected {kind}"
    event = endpoint.inbox.popleft()
    assert event[0] == kind, f"{endpoint.name}: expected {kind}, got {event}"
    return event


def take_body(endpoint) -> tuple[bytes, list]:
    parts = []
    while endpoint.inbox and endpoint.inbox[0][0] == "data":
        parts.append(endpoint.inbox.popleft()[1])
    _, trailers = take(endpoint, "end")
    return b"".join(parts), trailers


def lowered(fields) -> list:
    return [(bytes(name).lower(), bytes(value)) for name, value in fields]


def assert_fields_arrived(sent, received) -> None:
    """Every sent field arrives, in order and unchanged; the peer may add its own fields."""
    remaining = iter(lowered(received))
    for item in lowered(sent):
        assert any(item == other for other in remaining), f"{item} missing or out of order in {received}"


def send_message(endpoint, message: Message) -> None:
    for piece in message.body:
        endpoint.send_data(piece)
    endpoint.end(message.trailers)


def send_request(client, case: Case, with_body: bool = True) -> None:
    client.send_request(case.method, case.target, (HOST, *case.request.headers))
    if with_body:
        send_message(client, case.request)


def check_request(server, case: Case) -> None:
    _, method, target, headers, expect_continue = take(server, "request")
    assert (method, target) == (case.method, case.target)
    assert_fields_arrived((HOST, *case.request.headers), headers)
    assert expect_continue == case.expect_continue


def check_request_body(server, case: Case) -> None:
    body, trailers = take_body(server)
    assert body == b"".join(case.request.body)
    assert lowered(trailers) == lowered(case.request.trailers)


def send_response(server, case: Case) -> None:
    server.send_response(case.status, case.response.headers)
    send_message(server, case.response if case.response_body_expected else Message())


def check_response(client, case: Case) -> None:
    _, status, reason, headers = take(client, "response")
    assert (status, reason) == (case.status, HTTPStatus(case.status).phrase.encode())
    assert_fields_arrived(case.response.headers, headers)
    body, trailers = take_body(client)
    assert body == (b"".join(case.response.body) if case.response_body_expected else b"")
    assert lowered(trailers) == lowered(case.response.trailers)


def run_exchange(client, server, pipe, case: Case) -> None:
    """One request/response exchange, lock-step, checking both sides receive what the other sent."""
    if case.expect_continue:
        send_request(client, case, with_body=False)
        pipe.transfer(client, server)
        check_request(server, case)
        server.send_interim(100)
        pipe.transfer(server, client)
        assert take(client, "interim") == ("interim", 100)
        send_message(client, case.request)
    else:
        send_request(client, case)
    pipe.transfer(client, server)
    if not case.expect_continue:
        check_request(server, case)
    check_request_body(server, case)
    send_response(server, case)
    pipe.transfer(server, client)
    check_response(client, case)
    assert not client.inbox and not server.inbox
    assert client.wants_keep_alive() and server.wants_keep_alive()
    client.next_cycle()
    server.next_cycle()


# -- tests ------------------------------------------------------------------


@pytest.mark.parametrize("piece", [None, 7], ids=["whole", "7-byte-pieces"])
@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
@pytest.mark.parametrize("pairing", PAIRINGS)
def test_single_exchange(pairing, case, piece):
    client_type, server_type = PAIRINGS[pairing]
    run_exchange(client_type(wirl.CLIENT), server_type(wirl.SERVER), MemoryPipe(piece), case)


@pytest.mark.parametrize("transport", ["memory", "loopback"])
@pytest.mark.parametrize("pairing", PAIRINGS)
def test_every_case_on_one_keep_alive_connection(pairing, transport):
    client_type, server_type = PAIRINGS[pairing]
    client, server = client_type(wirl.CLIENT), server_type(wirl.SERVER)
    pipe = MemoryPipe() if transport == "memory" else LoopbackPipe(client, server)
    try:
        for case in CASES + CASES[::-1]:
            run_exchange(client, server, pipe, case)
    finally:
        pipe.close()


@pytest.mark.parametrize("pairing", PAIRINGS)
def test_pipelined_requests(pairing):
    """All requests are written before any response; the server answers them in order."""
    client_type, server_type = PAIRINGS[pairing]
    server = server_type(wirl.SERVER)
    if client_type is WirlEnd:
        shared = WirlEnd(wirl.CLIENT)
        clients = [shared] * len(PIPELINE_CASES)
    else:  # an h11 client carries one request at a time: one per request, same byte stream
        clients = [H11End(wirl.CLIENT) for _ in PIPELINE_CASES]

    wire = b""
    for client, case in zip(clients, PIPELINE_CASES):
        send_request(client, case)
        wire += client.out()
    server.feed(wire)
    for case in PIPELINE_CASES:
        check_request(server, case)
        check_request_body(server, case)
        send_response(server, case)
        server.next_cycle()
    assert not server.inbox

    data = server.out()
    for client, case in zip(clients, PIPELINE_CASES):
        if data:
            client.feed(data)
        check_response(client, case)
        data = client.take_leftover()
    assert data == b"" and not clients[-1].inbox


@pytest.mark.parametrize("reason", [b"", b"Fine, Thanks", b"caf\xc3\xa9"], ids=["empty", "custom", "obs-text"])
def test_reason_phrase_from_h11_server(reason):
    client, server, pipe = WirlEnd(wirl.CLIENT), H11End(wirl.SERVER), MemoryPipe()
    send_request(client, CASES[0])
    pipe.transfer(client, server)
    check_request(server, CASES[0])
    check_request_body(server, CASES[0])
    server.send_response(200, [(b"Content-Length", b"2")], reason)
    send_message(server, Message(body=(b"ok",)))
    pipe.transfer(server, client)
    assert take(client, "response")[1:3] == (200, reason)
    assert take_body(client) == (b"ok", [])


@pytest.mark.parametrize("pairing", PAIRINGS)
def test_connection_close_ends_keep_alive_on_both_sides(pairing):
    """A request carrying Connection: close: the response says so too and neither side keeps the connection."""
    client_type, server_type = PAIRINGS[pairing]
    client, server, pipe = client_type(wirl.CLIENT), server_type(wirl.SERVER), MemoryPipe()
    run_exchange(client, server, pipe, CASES[0])
    case = Case("closing", b"GET", b"/last", Message(((b"Connection", b"close"),)),
                200, Message(((b"Content-Length", b"3"),), (b"bye",)))
    send_request(client, case)
    pipe.transfer(client, server)
    check_request(server, case)
    check_request_body(server, case)
    send_response(server, case)
    pipe.transfer(server, client)
    _, _, _, headers = client.inbox[0]
    assert (b"connection", b"close") in lowered(headers)
    check_response(client, case)
    assert not client.wants_keep_alive() and not server.wants_keep_alive()


def test_http10_request_gets_close_delimited_response_after_early_hints():
    """h11 answers an HTTP/1.0 request without a length; our client reads the body until end of input."""
    client, server, pipe = WirlEnd(wirl.CLIENT), H11End(wirl.SERVER), MemoryPipe()
    client.conn.send_request(b"GET", b"/old", b"1.0", [HOST])
    client.end(())
    assert not client.wants_keep_alive()
    pipe.transfer(client, server)
    assert take(server, "request")[1:3] == (b"GET", b"/old")
    assert take_body(server) == (b"", [])
    server.send_interim(103, [(b"Link", b"</style.css>; rel=preload")])
    server.send_response(200, [(b"Content-Type", b"text/plain")])
    send_message(server, Message(body=(b"no length, ", b"ends at close")))
    pipe.transfer(server, client)
    client.feed(b"")  # the server closes the connection
    assert take(client, "interim") == ("interim", 103)
    _, status, _, headers = take(client, "response")
    assert status == 200
    assert not {b"content-length", b"transfer-encoding"} & {name for name, _ in lowered(headers)}
    assert take_body(client) == (b"no length, ends at close", [])
    assert not client.wants_keep_alive()
