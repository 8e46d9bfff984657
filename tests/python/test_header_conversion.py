"""Header sequence conversion and the field rules as the send calls see them."""

import pytest

import wirl


class Pairs:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


def written_fields(headers):
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"GET", b"/", b"1.1", headers)
    head = conn.data_to_send()
    return head.split(b"\r\n")[1:-2]


@pytest.mark.parametrize("headers", [
    [(b"a", b"1")], ((b"a", b"1"),), Pairs([(b"a", b"1")]), [[b"a", b"1"]], [(b"a", b"1", b"x")],
    Pairs([[b"a", b"1"]]),
])
def test_equivalent_sequences(headers):
    assert written_fields(headers) == [b"a: 1"]


def test_bytes_subclasses_take_the_generic_path():
    class B(bytes):
        pass
    assert written_fields([(B(b"a"), B(b"1")), (b"b", b"2")]) == [b"a: 1", b"b: 2"]


def test_long_and_mixed_sequences():
    many = [(b"h%d" % i, b"%d" % i) for i in range(40)]
    assert written_fields(many) == [b"h%d: %d" % (i, i) for i in range(40)]
    mixed = many[:20] + [[b"x", b"y"]] + many[20:]
    assert written_fields(mixed)[20] == b"x: y"


@pytest.mark.parametrize("headers, message", [
    (5, "headers must be a sequence of (name, value) pairs"),
    ({b"a": b"1"}, "headers must be a sequence of (name, value) pairs"),
    ([(b"a",)], "each header must be a (name, value) pair"),
    ([5], "each header must be a (name, value) pair"),
    ([(b"a", b"1"), (b"b",)], "each header must be a (name, value) pair"),
    ([("a", "b")], None),
    ([(b"a", "b")], None),
    ([b"ab"], None),
])
def test_conversion_errors(headers, message):
    conn = wirl.H1Connection(wirl.CLIENT)
    with pytest.raises(TypeError) as info:
        conn.send_request(b"GET", b"/", b"1.1", headers)
    if message:
        assert str(info.value) == message
    assert conn.data_to_send() == b""


def test_h1_accepts_what_the_stricter_rule_refuses():
    assert written_fields([(b"X-Custom", b"v "), (b"Connection", b"keep-alive"), (b"te", b"gzip")]) == [
        b"X-Custom: v ", b"Connection: keep-alive", b"te: gzip"]


@pytest.mark.parametrize("name, ok", [(b"X-Checksum", True), (b"Content-Type", False), (b"trailer", False),
                                      (b"TE", False), (b"Content-Range", False), (b"Host", False)])
def test_trailer_rule_on_send(name, ok):
    conn = wirl.H1Connection(wirl.CLIENT)
    conn.send_request(b"POST", b"/", b"1.1", [(b"Host", b"a"), (b"Transfer-Encoding", b"chunked")])
    if ok:
        conn.end_message([(name, b"1")])
    else:
        with pytest.raises(wirl.LocalProtocolError, match="invalid field"):
            conn.end_message([(name, b"1")])
