"""The demo's HTTP/2 server and client against curl, nghttp, h2load, nghttpd and Node.js over loopback.

The peers are black boxes driven through their command lines. The server runs
as ``python -m wirl serve`` (one per module); nghttpd is started on a free
port for the client tests. Every subprocess has a timeout and is stopped on
the way out.
"""

from __future__ import annotations

import hashlib
import json
import re
import shutil
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

import pytest

from demo_server_process import CURL, HELLO, curl, patterned, run_checked, run_wirl, demo_server_fixture, stream_body  # noqa: F401 (fixture)

NGHTTP = shutil.which("nghttp")
H2LOAD = shutil.which("h2load")
NGHTTPD = shutil.which("nghttpd")
NODE = shutil.which("node")

# Larger than the 65,535-byte initial windows in either direction.
PAYLOAD = patterned(200_000)


# -- curl -------------------------------------------------------------------------

needs_curl = pytest.mark.skipif(CURL is None, reason="curl is not installed")


# (id, curl options, path, stdin, expected body, status, HTTP/2 after an upgrade offer)
# curl offers the h2c upgrade with an upload as well; a request with a body is
# served as HTTP/1.1 (its body would have to be read before switching).
CURL_CASES = [
    ("get", (), "/", None, HELLO, 200, True),
    ("streamed", (), "/stream?n=40", None, stream_body(40), 200, True),
    ("not-found", (), "/missing", None, b"not found\n", 404, True),
    ("method-not-allowed", ("-X", "DELETE"), "/", None, b"method not allowed\n", 405, True),
    ("echo-200KB", ("--data-binary", "@-"), "/echo", PAYLOAD, PAYLOAD, 200, False),
    ("echo-empty", ("-X", "PUT", "--data-binary", ""), "/echo", None, b"", 200, True),
]


@needs_curl
@pytest.mark.parametrize("mode", ["--http2-prior-knowledge", "--http2"])
@pytest.mark.parametrize("options, path, stdin, body, status, upgrades", [c[1:] for c in CURL_CASES],
                         ids=[c[0] for c in CURL_CASES])
def test_curl(server, mode, options, path, stdin, body, status, upgrades):
    result = curl(mode, *options, "-w", "|%{http_code} %{http_version}", server.url + path, input=stdin)
    version = b"2" if mode == "--http2-prior-knowledge" or upgrades else b"1.1"
    assert result.stdout == body + b"|%d %s" % (status, version)


@needs_curl
def test_curl_reuses_the_upgraded_connection_for_several_urls(server):
    """Only through the upgrade: the installed curl fails every request after the first on a
    prior-knowledge connection, whichever server it talks to."""
    paths = [("/", HELLO), ("/stream?n=3", stream_body(3)), ("/missing", b"not found\n"), ("/", HELLO)]
    result = curl("--http2", "-w", "|%{http_version} %{num_connects}\n", *(server.url + path for path, _ in paths))
    expected = b"".join(body + b"|2 %d\n" % (i == 0) for i, (_, body) in enumerate(paths))
    assert result.stdout == expected


@needs_curl
@pytest.mark.parametrize("mode", ["--http2-prior-knowledge", "--http2"])
def test_curl_head_gets_the_head_only(server, mode):
    result = curl(mode, "--head", server.url + "/")
    switch = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
    head = b"HTTP/2 200 \r\ncontent-type: text/plain\r\ncontent-length: 17\r\n\r\n"
    assert result.stdout == (switch if mode == "--http2" else b"") + head


@needs_curl
def test_curl_h2c_upgrade_is_answered_with_101(server):
    result = curl("--http2", "-v", server.url + "/stream?n=2")
    assert result.stdout == stream_body(2)
    assert b"> Upgrade: h2c" in result.stderr
    assert b"< HTTP/1.1 101 Switching Protocols" in result.stderr
    assert b"< HTTP/2 200" in result.stderr


# -- nghttp -------------------------------------------------------------------------

needs_nghttp = pytest.mark.skipif(NGHTTP is None, reason="nghttp (nghttp2-client) is not installed")


# (id, nghttp options, path, expected stdout)
NGHTTP_CASES = [
    ("get", (), "/", HELLO),
    ("upgrade", ("-u",), "/stream?n=5", stream_body(5)),
    # 1 KiB stream windows and a 16 KiB connection window: the server must wait for every WINDOW_UPDATE.
    ("small-windows", ("-w", "10", "-W", "14"), "/stream?n=3000", stream_body(3000)),
    ("upload", ("-d", "{payload}"), "/echo", PAYLOAD),
    ("upload-small-windows", ("-d", "{payload}", "-w", "10", "-W", "14"), "/echo", PAYLOAD),
    # -c 0: nghttp's HPACK table is 0 bytes, so every header block we send after our SETTINGS ACK must
    # start with a table size update (RFC 7541 §4.2); -m 3 makes three requests on the one connection.
    ("header-table-size-0", ("-c", "0", "-m", "3"), "/", HELLO * 3),
]


@needs_nghttp
@pytest.mark.parametrize("options, path, expected", [c[1:] for c in NGHTTP_CASES], ids=[c[0] for c in NGHTTP_CASES])
def test_nghttp(server, tmp_path, options, path, expected):
    payload = tmp_path / "payload"
    payload.write_bytes(PAYLOAD)
    result = run_checked(NGHTTP, "-t", "10", *(o.format(payload=payload) for o in options), server.url + path)
    assert result.stdout == expected


@needs_nghttp
def test_nghttp_concurrent_streams_all_complete(server):
    """-m 60 sends the same request 60 times at once on one connection; -s prints one line per stream."""
    result = run_checked(NGHTTP, "-t", "10", "-n", "-s", "-m", "60", server.url + "/stream?n=20")
    rows = re.findall(rb"^\s*(\d+)\s+\S+\s+\S+\s+\S+\s+(\d{3})\s+(\d+)\s+/stream\?n=20$", result.stdout, re.M)
    assert len(rows) == 60
    assert {(status, size) for _, status, size in rows} == {(b"200", b"%d" % len(stream_body(20)))}
    assert len({stream_id for stream_id, _, _ in rows}) == 60


# -- h2load -------------------------------------------------------------------------

needs_h2load = pytest.mark.skipif(H2LOAD is None, reason="h2load (nghttp2-client) is not installed")

SUMMARY = re.compile(
    rb"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout"
)


def h2load(*args: str, timeout: float = 60) -> dict[str, int]:
    result = run_checked(H2LOAD, *args, timeout=timeout)
    match = SUMMARY.search(result.stdout)
    assert match, result.stdout.decode(errors="replace")
    statuses = re.search(rb"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", result.stdout)
    names = ["total", "started", "done", "succeeded", "failed", "errored", "timeout"]
    summary = dict(zip(names, map(int, match.groups())))
    summary.update(zip(["2xx", "3xx", "4xx", "5xx"], map(int, statuses.groups())))
    return summary


# (id, h2load options, requests, path)
LOADS = [
    ("10k-requests-4x100-streams", ("-c", "4", "-m", "100"), 10_000, "/"),
    ("streamed-responses", ("-c", "2", "-m", "50"), 1_000, "/stream?n=30"),
    ("uploads-beyond-windows", ("-c", "2", "-m", "20", "-d", "{payload}"), 200, "/echo"),
    ("small-client-windows", ("-c", "2", "-m", "32", "-w", "12", "-W", "16"), 500, "/stream?n=200"),
    # Long-lived connections: 20,000 requests on one connection, one at a time and 100 at a time.
    ("20k-sequential-on-one-connection", ("-c", "1", "-m", "1"), 20_000, "/"),
    ("20k-on-one-connection", ("-c", "1", "-m", "100"), 20_000, "/"),
]


@needs_h2load
@pytest.mark.parametrize("options, requests, path", [c[1:] for c in LOADS], ids=[c[0] for c in LOADS])
def test_h2load_completes_every_request(server, tmp_path, options, requests, path):
    payload = tmp_path / "payload"
    payload.write_bytes(PAYLOAD)
    options = [o.format(payload=payload) for o in options]
    summary = h2load("-n", str(requests), "-T", "20", *options, server.url + path)
    assert summary == {
        "total": requests, "started": requests, "done": requests, "succeeded": requests,
        "failed": 0, "errored": 0, "timeout": 0, "2xx": requests, "3xx": 0, "4xx": 0, "5xx": 0,
    }


# -- nghttpd serving our client ------------------------------------------------------------

needs_nghttpd = pytest.mark.skipif(NGHTTPD is None, reason="nghttpd (nghttp2-server) is not installed")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextmanager
def nghttpd_serving(root: Path, *options: str) -> Iterator[str]:
    port = free_port()
    process = subprocess.Popen(
        [NGHTTPD, "--no-tls", *options, "-a", "127.0.0.1", "-d", str(root), str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"nghttpd did not start: {process.stderr.read().decode(errors='replace')}")
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)
        process.stderr.close()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("htdocs")
    files = {
        "large.bin": PAYLOAD * 5,  # 1 MB
        "medium.bin": PAYLOAD[:70_000],  # just over one window
        "small.txt": b"small file\n",
    }
    for name, content in files.items():
        (root / name).write_bytes(content)
    with nghttpd_serving(root) as url:
        yield url, files


@needs_nghttpd
def test_our_client_fetches_large_files_concurrently_from_nghttpd(site):
    url, files = site
    names = ["large.bin", "small.txt", "medium.bin", "large.bin"]
    result = run_wirl("get", "--http2", *(f"{url}/{name}" for name in names), timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"".join(files[name] for name in names)
    log = result.stderr.decode()
    assert [int(s) for s in re.findall(r"^\* connection 1, stream (\d+): GET ", log, re.M)] == [1, 3, 5, 7]
    assert log.endswith("* 4 request(s) over 1 connection(s)\n")


@needs_nghttpd
def test_our_client_follows_a_zero_header_table_size(tmp_path):
    """nghttpd -c 0 advertises a 0-byte HPACK table: our second and later requests must still decode."""
    (tmp_path / "a.txt").write_bytes(b"a\n")
    (tmp_path / "b.bin").write_bytes(PAYLOAD)
    with nghttpd_serving(tmp_path, "-c", "0") as url:
        names = ["a.txt", "b.bin", "a.txt", "b.bin"]
        result = run_wirl("get", "--http2", *(f"{url}/{name}" for name in names), timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"a\n" + PAYLOAD + b"a\n" + PAYLOAD
    assert result.stderr.decode().endswith("* 4 request(s) over 1 connection(s)\n")


@needs_nghttpd
def test_our_client_reports_status_and_headers_from_nghttpd(site):
    url, files = site
    result = run_wirl("get", "--http2", "-i", f"{url}/medium.bin", f"{url}/absent", timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    first, _, rest = result.stdout.partition(files["medium.bin"])
    assert first.startswith(b"HTTP/2 200\r\n") and b"\r\ncontent-length: 70000\r\n" in first
    assert rest.startswith(b"HTTP/2 404\r\n")


# -- Node.js --------------------------------------------------------------------------

needs_node = pytest.mark.skipif(NODE is None, reason="node is not installed")

# Sends every request at once on one session and prints, per request, the
# status, the content-length header, the body length and its SHA-256.
NODE_CLIENT = r"""
const http2 = require('http2');
const crypto = require('crypto');
const [url, uploadSize] = [process.env.TARGET, Number(process.env.UPLOAD_SIZE)];
const upload = Buffer.alloc(uploadSize);
for (let i = 0; i < uploadSize; i++) upload[i] = (i * 7 + (i >> 8)) & 0xff;
const session = http2.connect(url);
session.on('error', (err) => { console.error(err); process.exit(2); });
const requests = [['GET', '/'], ['HEAD', '/'], ['GET', '/missing'], ['GET', '/stream?n=7'],
                  ['POST', '/echo', upload], ['DELETE', '/']];
for (let i = 0; i < 20; i++) requests.push(['GET', '/']);
const results = new Array(requests.length);
let left = requests.length;
requests.forEach(([method, path, body], index) => {
  const stream = session.request({':method': method, ':path': path});
  const chunks = [];
  let head = {};
  stream.on('response', (headers) => { head = headers; });
  stream.on('data', (chunk) => chunks.push(chunk));
  stream.on('end', () => {
    const data = Buffer.concat(chunks);
    results[index] = [method, path, head[':status'], head['content-length'] || null, data.length,
                      crypto.createHash('sha256').update(data).digest('hex')];
    if (--left === 0) { console.log(JSON.stringify(results)); session.close(); }
  });
  stream.end(body);
});
"""


# 300 downloads cancelled once their response has started, one after the other, then 20 requests,
# all on one session: cancelling is what browsers do all day and must not end the connection.
NODE_CANCELLING_CLIENT = r"""
const http2 = require('http2');
const session = http2.connect(process.env.TARGET);
let goaway = null;
session.on('goaway', (code) => { goaway = code; });
session.on('error', (err) => { console.error(err); process.exit(2); });
const cancelled = () => new Promise((resolve) => {
  const req = session.request({':path': '/stream?n=100000'});
  req.on('response', () => req.close(http2.constants.NGHTTP2_CANCEL));
  req.on('error', () => {});
  req.on('close', resolve);
  req.resume();
  req.end();
});
const fetched = () => new Promise((resolve, reject) => {
  const req = session.request({':path': '/'});
  const chunks = [];
  let status = null;
  req.on('response', (headers) => { status = headers[':status']; });
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => resolve([status, Buffer.concat(chunks).toString()]));
  req.on('error', reject);
  req.end();
});
(async () => {
  for (let i = 0; i < 300; i++) await cancelled();
  const results = [];
  for (let i = 0; i < 20; i++) results.push(await fetched());
  console.log(JSON.stringify({goaway, results}));
  session.close();
})().catch((err) => { console.error(err); process.exit(3); });
"""


@needs_node
def test_node_cancels_300_downloads_then_keeps_using_the_connection(server):
    result = subprocess.run(
        [NODE, "-e", NODE_CANCELLING_CLIENT], capture_output=True, timeout=60,
        env={"TARGET": server.url, "PATH": "/usr/bin:/bin"},
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert json.loads(result.stdout) == {"goaway": None, "results": [[200, HELLO.decode()]] * 20}


def node_upload(size: int) -> bytes:
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size))


@needs_node
def test_node_http2_client_against_our_server(server):
    upload = node_upload(150_000)
    result = subprocess.run(
        [NODE, "-e", NODE_CLIENT], capture_output=True, timeout=30,
        env={"TARGET": server.url, "UPLOAD_SIZE": str(len(upload)), "PATH": "/usr/bin:/bin"},
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")

    def row(method, path, status, length, body):
        return [method, path, status, length, len(body), hashlib.sha256(body).hexdigest()]

    expected = [
        row("GET", "/", 200, "17", HELLO),
        row("HEAD", "/", 200, "17", b""),
        row("GET", "/missing", 404, "10", b"not found\n"),
        row("GET", "/stream?n=7", 200, None, stream_body(7)),
        row("POST", "/echo", 200, str(len(upload)), upload),
        row("DELETE", "/", 405, "19", b"method not allowed\n"),
    ] + [row("GET", "/", 200, "17", HELLO)] * 20
    assert json.loads(result.stdout) == expected
