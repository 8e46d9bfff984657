"""The demo server (``python -m wirl serve``) against curl as a black-box client over loopback."""

from __future__ import annotations


import pytest

from demo_server_process import CURL, HELLO, curl, patterned, demo_server_fixture, stream_body  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(CURL is None, reason="curl is not installed")

PAYLOAD = patterned(200_000)


@pytest.mark.parametrize(
    "options, connects",
    [
        ((), [1, 0, 0, 0]),
        (("-H", "Connection: close"), [1, 1, 1, 1]),
        (("--http1.0",), [1, 1, 1, 1]),
    ],
    ids=["keep-alive", "connection-close", "http1.0"],
)
def test_several_urls_in_one_run(server, options, connects):
    """curl reuses the connection exactly when the server keeps it open."""
    paths = [("/", 200, HELLO), ("/stream?n=3", 200, stream_body(3)),
             ("/missing", 404, b"not found\n"), ("/", 200, HELLO)]
    result = curl(*options, "-w", "|%{http_code} %{num_connects}\n", *(server.url + path for path, _, _ in paths))
    expected = b"".join(body + b"|%d %d\n" % (status, n) for (_, status, body), n in zip(paths, connects))
    assert result.stdout == expected


UPLOADS = {
    "length": (("--data-binary", "@-", "-H", "Expect:"), b"length", False),
    "length-expect-100": (("--data-binary", "@-", "-H", "Expect: 100-continue"), b"length", True),
    "chunked-stdin": (("-T", "-", "-H", "Expect:"), b"chunked", False),
    "chunked-expect-100": (
        ("--data-binary", "@-", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue"), b"chunked", True),
}


@pytest.mark.parametrize("name", UPLOADS)
def test_upload_is_echoed(server, tmp_path, name):
    options, framing, expect_continue = UPLOADS[name]
    headers_file = tmp_path / "headers"
    # A long wait for 100 Continue: if the server never sends it, --max-time fails the run.
    result = curl("-v", "--expect100-timeout", "20", "-D", str(headers_file), *options,
                  server.url + "/echo", input=PAYLOAD)
    assert result.stdout == PAYLOAD
    headers = headers_file.read_bytes().lower()
    assert b"x-body-framing: " + framing + b"\r\n" in headers
    sent_expect = b"> expect: 100-continue" in result.stderr.lower()
    assert sent_expect == expect_continue
    assert (b"< HTTP/1.1 100 Continue" in result.stderr) == expect_continue
    if framing == b"chunked":
        assert b"> Transfer-Encoding: chunked" in result.stderr


def test_streamed_response_keeps_its_chunks_and_trailer(server):
    result = curl("--raw", server.url + "/stream?n=4")
    chunks = [b"chunk %d of 4\n" % i for i in range(1, 5)]
    expected = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\nX-Chunk-Count: 4\r\n\r\n"
    assert result.stdout == expected


def test_head_sends_no_body_and_keeps_the_connection_usable(server):
    """A body after the HEAD answer would corrupt the GET that follows on the same connection."""
    result = curl("-w", "|%{num_connects}\n", "--head", server.url + "/stream?n=2",
                  "--next", "-w", "|%{num_connects}\n", server.url + "/")
    head, _, rest = result.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked" in head
    assert rest == b"|1\n" + HELLO + b"|0\n"
