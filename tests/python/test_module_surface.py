"""The module surface: factory rules, constants, exception classes, dispatch."""

import pytest

import wirl


def test_constants_and_exception_hierarchy():
    assert (wirl.SERVER, wirl.CLIENT, wirl.HTTP1, wirl.HTTP2, wirl.HTTP3) == (1, 2, 1, 2, 3)
    assert issubclass(wirl.RemoteProtocolError, wirl.ProtocolError)
    assert issubclass(wirl.LocalProtocolError, wirl.ProtocolError)
    assert issubclass(wirl.ProtocolError, Exception)
    for cls in (wirl.ProtocolError, wirl.RemoteProtocolError, wirl.H1Connection, wirl.Request, wirl.HeaderBlock):
        assert cls.__module__ == "wirl"
        assert cls.__qualname__ == cls.__name__


def test_factory_builds_h1_connections():
    for conn in (wirl.Connection(wirl.CLIENT), wirl.Connection(wirl.SERVER, wirl.HTTP1),
                 wirl.Connection(role=wirl.SERVER, protocol=1), wirl.H1Connection(wirl.SERVER)):
        assert type(conn) is wirl.H1Connection
        assert isinstance(conn, wirl.Connection)
    assert wirl.H1Connection.__bases__ == (wirl.Connection,)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: wirl.Connection(3), ValueError, "role must be wirl.SERVER or wirl.CLIENT"),
    (lambda: wirl.Connection(0), ValueError, "role must be wirl.SERVER or wirl.CLIENT"),
    (lambda: wirl.Connection(1, 4), ValueError, "protocol must be wirl.HTTP1, wirl.HTTP2, or wirl.HTTP3"),
    (lambda: wirl.Connection(4, 4), ValueError, "role must be wirl.SERVER or wirl.CLIENT"),
    (lambda: wirl.Connection(1, protocol=0), ValueError, "protocol must be wirl.HTTP1, wirl.HTTP2, or wirl.HTTP3"),
    (lambda: wirl.H1Connection(wirl.CLIENT, wirl.HTTP2), ValueError,
     "protocol does not match this Connection subclass; construct wirl.Connection to choose by protocol"),
    (lambda: wirl.H1Connection(wirl.SERVER, 3), ValueError,
     "protocol does not match this Connection subclass; construct wirl.Connection to choose by protocol"),
    (lambda: wirl.Connection("1"), TypeError, None),
    (lambda: wirl.Connection(), TypeError, None),
    (lambda: wirl.Connection(1, 1, 1), TypeError, None),
    (lambda: wirl.Connection(1, bogus=1), TypeError, None),
])
def test_constructor_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_connection_subclassing_rules():
    class Mine(wirl.Connection):
        pass

    with pytest.raises(TypeError, match="wirl.Connection is a factory and cannot be subclassed; call "
                                        r"wirl.Connection\(role, protocol=...\) to build an H1/H2/H3Connection"):
        Mine(wirl.SERVER)
    with pytest.raises(TypeError):
        class Derived(wirl.H1Connection):
            pass


def test_types_without_constructors():
    with pytest.raises(TypeError, match="wirl.HeaderBlock objects are created by HTTP/1 parsing"):
        wirl.HeaderBlock()
    for cls in (wirl.Request, wirl.Response, wirl.Data, wirl.EndOfMessage, wirl.RstStream, wirl.GoAway,
                wirl.Settings, wirl.Ping, wirl.WindowUpdate, wirl.NeedData, wirl.ConnectionClosed):
        with pytest.raises(TypeError):
            cls()


def test_receive_accepts_buffers_and_refuses_other_objects():
    for data in (bytearray(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"), memoryview(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")):
        conn = wirl.H1Connection(wirl.SERVER)
        conn.receive_data(data)
        assert conn.next_event().target == b"/"
    conn = wirl.H1Connection(wirl.SERVER)
    with pytest.raises(TypeError):
        conn.receive_data("GET / HTTP/1.1\r\n")
    with pytest.raises(TypeError):
        conn.receive_data(5)
