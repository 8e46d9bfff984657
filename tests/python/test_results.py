"""The result records of wirl.results, under the extension's calling conventions."""

import wirl
from wirl import results


def test_positional_construction_and_equality():
    info = results.CloseInfo(0x100, b"bye", True)
    assert info == results.CloseInfo(256, b"bye", True) and info != results.CloseInfo(256, b"bye", False)
    header = results.DatagramHeader(b"\x01" * 8, b"", 1, True, True, b"tok")
    assert (header.destination_connection_id, header.version, header.is_initial, header.token) == (
        b"\x01" * 8, 1, True, b"tok")
    assert results.LocalConnectionId(3, b"cid").sequence_number == 3
    assert "DatagramHeader(" in repr(header)


def test_session_ticket_repr_hides_secrets():
    ticket = results.SessionTicket(7200, 12345, b"n", b"secret-ticket", b"", None, b"k" * 32)
    text = repr(ticket)
    assert "secret-ticket" not in text and "kkkk" not in text and "12345" not in text
    assert ticket.psk == b"k" * 32 and ticket.max_early_data_size is None


def test_outbound_datagram_allocated_without_constructor():
    datagram = results.OutboundDatagram.__new__(results.OutboundDatagram)
    object.__setattr__(datagram, "data", b"payload")
    object.__setattr__(datagram, "peer_address", None)
    assert datagram == results.OutboundDatagram(b"payload", None)
    assert datagram != results.OutboundDatagram(b"payload", b"addr")
    assert "7 bytes" in repr(datagram)


def test_package_reexports_results():
    assert wirl.results is results
