"""Shared helpers: feeding a connection in different ways and collecting events."""

import pytest

import wirl


def drain(conn, eager=False):
    """All events until NEED_DATA or CONNECTION_CLOSED (included), in order."""
    events = []
    pull = conn._next_event_eager_for_benchmark if eager else conn.next_event
    while True:
        event = pull()
        events.append(event)
        if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
            return events


def merged(events):
    """Events with NEED_DATA dropped and adjacent Data events joined, so that
    feeding the same bytes in different pieces compares equal."""
    out = []
    for event in events:
        if event is wirl.NEED_DATA:
            continue
        if isinstance(event, wirl.Data) and out and isinstance(out[-1], bytes):
            out[-1] += event.data
        elif isinstance(event, wirl.Data):
            out.append(bytes(event.data))
        else:
            out.append(event)
    return out


def feed(role, data, split, eof=False):
    """Feeds `data` to a new connection: whole, byte by byte, or split at one
    offset; returns the merged events, or the exception message raised."""
    conn = wirl.H1Connection(role)
    if split == "whole":
        pieces = [data]
    elif split == "bytewise":
        pieces = [data[i:i + 1] for i in range(len(data))]
    else:
        pieces = [data[:split], data[split:]]
    events = []

    def pull_all():
        while True:
            event = conn.next_event()
            events.append(event)
            if event is wirl.NEED_DATA or event is wirl.CONNECTION_CLOSED:
                return

    try:
        for piece in pieces:
            if piece:
                conn.receive_data(piece)
                pull_all()
        if eof:
            conn.receive_data(b"")
            pull_all()
    except wirl.RemoteProtocolError as error:
        return merged(events), str(error)
    return merged(events), None


SPLITS = ["whole", "bytewise", 1, 7]


@pytest.fixture(params=SPLITS, ids=str)
def split(request):
    return request.param
