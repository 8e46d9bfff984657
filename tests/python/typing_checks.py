"""What type checkers see of wirl: checked by mypy (test_typing.py), never run.

Each assert_type states the type a caller gets; each `# type: ignore[...]`
line is a misuse the stubs must refuse (mypy --strict reports an ignore that
is not needed, so a stub that stops refusing it fails the check).
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import NoReturn, Optional

from typing_extensions import assert_type

import wirl
from wirl.results import CloseInfo, DatagramHeader, LocalConnectionId, OutboundDatagram, SessionTicket


def connections() -> None:
    assert_type(wirl.Connection(wirl.SERVER), wirl.H1Connection)
    assert_type(wirl.Connection(wirl.CLIENT, wirl.HTTP2), wirl.H2Connection)
    assert_type(wirl.Connection(wirl.CLIENT, protocol=wirl.HTTP2, manual_flow_control=True), wirl.H2Connection)
    assert_type(wirl.Connection(wirl.SERVER, wirl.HTTP3, credentials=None), wirl.H3Connection)
    wirl.H1Connection(3)  # type: ignore[arg-type]
    wirl.H1Connection(wirl.SERVER, wirl.HTTP2)  # type: ignore[arg-type]
    wirl.Connection(wirl.SERVER, wirl.HTTP1, manual_flow_control=True)  # type: ignore[call-overload]


def http1(conn: wirl.H1Connection) -> None:
    conn.receive_data(memoryview(b"GET / HTTP/1.1\r\n\r\n"))
    event = conn.next_event()
    assert_type(event, wirl.H1Event)
    if isinstance(event, wirl.Request):
        assert_type(event.headers, wirl.HeaderBlock)
        assert_type(event.headers.get(b"host"), Optional[bytes])
        assert_type(event.headers.get(b"host", b""), bytes)
        assert_type(event.scheme, Optional[bytes])
    conn.send_response(200, [(b"Content-Length", b"0")])
    conn.send_data(b"x")
    conn.send_data(bytearray(b"x"))  # type: ignore[arg-type]
    conn.send_data("x")  # type: ignore[arg-type]
    conn.send_request("GET", b"/", b"1.1", [])  # type: ignore[arg-type]
    assert_type(conn.data_to_send(), bytes)
    assert_type(conn.trailing_data(), tuple[bytes, bool])
    assert_type(conn.upgrade(), Optional[bytes])


def http2(conn: wirl.H2Connection) -> None:
    event = conn.next_event()
    assert_type(event, wirl.H2Event)
    if isinstance(event, wirl.Request):
        assert_type(event.headers, wirl.Fields)
    elif isinstance(event, wirl.Ping):
        assert_type(event.data, bytes)
    stream = conn.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
    assert_type(stream, wirl.Stream)
    assert_type(stream.send_window, Optional[int])
    assert_type(stream.pending_bytes, Optional[int])
    stream.send_data(b"body")
    stream.end_message([(b"x-checksum", b"1")])
    stream.reset()
    assert_type(conn.data_to_send(), bytes)
    assert_type(conn.send_window, int)
    conn.send_window = 5  # type: ignore[misc]


def http3(conn: wirl.H3Connection, der: bytes) -> None:
    conn.receive_datagram(b"...", 0, b"addr", ecn=2)
    conn.receive_datagram(b"...", now=1, peer_address=None)
    assert_type(conn.next_event(), wirl.H3Event)


def http3_receive_data(conn: wirl.H3Connection) -> NoReturn:
    # HTTP/3 takes datagrams: receive_data always raises, which a function
    # declared NoReturn may end on.
    conn.receive_data(b"")


def http3_calls(conn: wirl.H3Connection, der: bytes, key: bytes) -> None:
    assert_type(conn.data_to_send(), list[bytes])
    assert_type(conn.data_to_send_with_addresses(), list[OutboundDatagram])
    assert_type(conn.next_timeout(), Optional[int])
    assert_type(conn.close_info(), Optional[CloseInfo])
    assert_type(conn.session_tickets(), list[SessionTicket])
    assert_type(conn.local_connection_ids(), list[LocalConnectionId])
    assert_type(conn.send_session_ticket(b"t", lifetime=60, max_early_data_size=0xFFFFFFFF), bytes)
    settings = conn.peer_settings()
    if settings is not None:
        assert_type(settings["qpack_max_table_capacity"], int)
    server = wirl.H3Connection(wirl.SERVER, credentials={"certificate": der, "private_key_scalar": key})
    wirl.H3Connection(wirl.SERVER, credentials={"certificate": "pem"})  # type: ignore[arg-type]
    wirl.H3Connection(wirl.SERVER, transport_params={"max_idle_timeout": 30_000})
    wirl.H3Connection(wirl.SERVER, transport_params={"idle": 30})  # type: ignore[arg-type]
    ticket = conn.session_tickets()[-1]
    assert ticket.psk is not None
    later = wirl.H3Connection(
        wirl.CLIENT,
        server_certificate=der,
        resumption=SimpleNamespace(identity=ticket.ticket, psk=ticket.psk),
        early_data=True,
    )
    assert_type(ticket.server_leaf_hash, Optional[bytes])
    wirl.H3Connection(wirl.SERVER, ticket_key=(key, key))
    wirl.H3Connection(wirl.SERVER, ticket_key=1)  # type: ignore[arg-type]
    assert_type(later.session_resumed(), bool)
    assert_type(later.send_request(b"GET", b"/", b"3", []), wirl.Stream)
    assert_type(server.handle_timeout(5), None)
    assert_type(wirl.parse_datagram_header(b"\xc0"), DatagramHeader)
