"""Small result records returned by the HTTP/3 and QUIC calls of wirl.

The extension builds them: every class but ``OutboundDatagram`` is called with
its fields positionally; an ``OutboundDatagram`` is allocated without running
its constructor and gets ``data`` and ``peer_address`` set as attributes.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class CloseInfo:
    """The peer's CONNECTION_CLOSE."""

    error_code: int
    reason: bytes
    is_application: bool


@dataclass(frozen=True)
class SessionTicket:
    """A TLS session ticket received from a server, with its resumption PSK.

    ``server_name`` and ``server_leaf_hash`` say where it came from: the
    server name the connection sent (None: none) and the SHA-256 of the leaf
    certificate that authenticated the server. A client given the ticket as
    ``resumption=`` offers it only with the same ``server_name`` and a
    ``server_certificate`` pin of that same leaf (ValueError otherwise). A
    record without ``server_leaf_hash`` is offered unchecked.
    """

    lifetime: int
    age_add: int
    nonce: bytes
    ticket: bytes
    extensions: bytes
    max_early_data_size: Optional[int]
    psk: Optional[bytes]
    server_name: Optional[bytes] = None
    server_leaf_hash: Optional[bytes] = None

    @property
    def identity(self) -> bytes:
        """The ticket as a PSK identity, so that the record itself can be ``resumption=``."""
        return self.ticket

    def __repr__(self) -> str:
        # The ticket and PSK are secrets: show their sizes, not their bytes.
        psk = "None" if self.psk is None else f"<{len(self.psk)} bytes>"
        return (
            f"SessionTicket(lifetime={self.lifetime}, age_add=<hidden>, nonce=<{len(self.nonce)} bytes>, "
            f"ticket=<{len(self.ticket)} bytes>, extensions=<{len(self.extensions)} bytes>, "
            f"max_early_data_size={self.max_early_data_size}, psk={psk}, server_name={self.server_name!r})"
        )


@dataclass(frozen=True)
class LocalConnectionId:
    """One active connection ID issued by this endpoint."""

    sequence_number: int
    connection_id: bytes


@dataclass(frozen=True)
class DatagramHeader:
    """The routing fields of the first packet of a datagram."""

    destination_connection_id: bytes
    source_connection_id: bytes
    version: int
    is_long_header: bool
    is_initial: bool
    token: bytes


class OutboundDatagram:
    """A datagram to send and the address key of its destination."""

    __slots__ = ("data", "peer_address")

    def __init__(self, data: bytes = b"", peer_address: Optional[bytes] = None) -> None:
        self.data = data
        self.peer_address = peer_address

    def __repr__(self) -> str:
        data = getattr(self, "data", None)
        size = "unset" if data is None else f"{len(data)} bytes"
        return f"OutboundDatagram(data=<{size}>, peer_address={getattr(self, 'peer_address', None)!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, OutboundDatagram):
            return NotImplemented
        return (getattr(self, "data", None), getattr(self, "peer_address", None)) == (
            getattr(other, "data", None),
            getattr(other, "peer_address", None),
        )

    # Defining __eq__ without __hash__ leaves instances unhashable, as a
    # mutable record should be.
