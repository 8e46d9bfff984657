"""wirl: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol library with a C++ core.

wirl never opens a socket, reads a clock or starts a thread. Feed it the bytes
(HTTP/1.1, HTTP/2) or UDP datagrams (HTTP/3) you received, pull events with
``next_event()`` until it returns ``NEED_DATA``, issue send commands, and write
out what ``data_to_send()`` returns.

- ``H1Connection``, ``H2Connection``, ``H3Connection`` (or the ``Connection``
  factory): one connection each, client or server;
- ``Stream``: the send handle of one HTTP/2 or HTTP/3 stream;
- the events ``Request``, ``Response``, ``Data``, ``EndOfMessage``,
  ``RstStream``, ``GoAway``, ``Settings``, ``Ping``, ``WindowUpdate`` and the
  sentinels ``NEED_DATA`` and ``CONNECTION_CLOSED``;
- ``ProtocolError`` with ``RemoteProtocolError`` (the peer broke the protocol)
  and ``LocalProtocolError`` (a call the protocol forbids; nothing was sent);
- ``wirl.results``: the records some HTTP/3 calls return;
- ``load_credentials(certfile, keyfile)``: an HTTP/3 server's certificate
  chain and private key read from PEM files.

The user guide is in the docs/ folder of the source distribution.
"""

from typing import Union

from . import _wirl, results
from ._wirl import (
    CLIENT,
    CONNECTION_CLOSED,
    HTTP1,
    HTTP2,
    HTTP3,
    NEED_DATA,
    SERVER,
    Connection,
    ConnectionClosed,
    Data,
    EndOfMessage,
    GoAway,
    H1Connection,
    H2Connection,
    H3Connection,
    HeaderBlock,
    LocalProtocolError,
    NeedData,
    Ping,
    ProtocolError,
    RemoteProtocolError,
    Request,
    Response,
    RstStream,
    Settings,
    Stream,
    TrustStore,
    WindowUpdate,
    parse_datagram_header,
)

# Endpoint helpers meant for QuicEndpoint; re-exported for callers that route
# datagrams themselves.
from ._wirl import _build_retry, _build_version_negotiation

__version__ = "0.1.0"

# What next_event() returns on each connection class, for annotations
# (``def handle(event: wirl.H2Event) -> None``). Request and Response take
# their headers' type as a parameter: a HeaderBlock from HTTP/1.1 parsing, a
# list of (name, value) tuples from HTTP/2 and HTTP/3.
Fields = list[tuple[bytes, bytes]]
H1Event = Union[Request[HeaderBlock], Response[HeaderBlock], Data, EndOfMessage, NeedData, ConnectionClosed]
H2Event = Union[
    Request[Fields], Response[Fields], Data, EndOfMessage, RstStream, GoAway, Settings, Ping, WindowUpdate, NeedData
]
H3Event = Union[
    Request[Fields], Response[Fields], Data, EndOfMessage, RstStream, GoAway, Settings, NeedData, ConnectionClosed
]
Event = Union[H1Event, H2Event, H3Event]

__all__ = [
    "CLIENT",
    "CONNECTION_CLOSED",
    "HTTP1",
    "HTTP2",
    "HTTP3",
    "NEED_DATA",
    "SERVER",
    "Connection",
    "ConnectionClosed",
    "Data",
    "EndOfMessage",
    "Event",
    "Fields",
    "GoAway",
    "H1Connection",
    "H1Event",
    "H2Connection",
    "H2Event",
    "H3Connection",
    "H3Event",
    "HeaderBlock",
    "LocalProtocolError",
    "NeedData",
    "Ping",
    "ProtocolError",
    "RemoteProtocolError",
    "Request",
    "Response",
    "RstStream",
    "Settings",
    "Stream",
    "TrustStore",
    "WindowUpdate",
    "parse_datagram_header",
    "QuicEndpoint",
    "SavedSession",
    "load_credentials",
]

from .credentials import load_credentials  # noqa: E402
from .endpoint import QuicEndpoint, SavedSession  # noqa: E402  (the endpoint imports the names above)
