"""HTTP/3 over real UDP on loopback: the demo server (``python -m wirl serve``) and client (``get --http3``)
against independent stacks used as black boxes, and ``serve --workers 2`` under load.

Peers: aioquic's asyncio client and server, hypercorn with its HTTP/3 extra (a server), niquests (a
client, from a virtualenv of its own since it replaces urllib3), and the ngtcp2 example client and
server (a C stack). A peer that is not installed skips its tests; tools/test.sh installs them all.
"""

from __future__ import annotations

import asyncio
import glob
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import textwrap
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from demo_server_process import HELLO, run_wirl, running_demo_server

UPLOAD_SIZE = 5_000_000
BIG_DOWNLOAD = 20_000_000
CONCURRENT = 50
REPO = Path(__file__).resolve().parents[2]
NIQUESTS_PYTHON = os.environ.get("WIRL_NIQUESTS_PYTHON", str(REPO / "build" / "venv-niquests" / "bin" / "python"))
GTLSCLIENT = shutil.which("gtlsclient")
GTLSSERVER = shutil.which("gtlsserver") or (os.path.exists("/usr/sbin/gtlsserver") and "/usr/sbin/gtlsserver") or None


def have_module(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


def word_body(size: int) -> bytes:
    """What the demo's /bytes?n=size serves: 8-byte big-endian word numbers."""
    return b"".join(index.to_bytes(8, "big") for index in range((size + 7) // 8))[:size]


def upload_body(size: int) -> bytes:
    return hashlib.shake_256(b"wirl upload").digest(size)


@pytest.fixture(scope="module")
def server():
    with running_demo_server("--quiet") as process:
        yield process


@pytest.fixture(scope="module")
def throwaway(tmp_path_factory):
    """A self-signed P-256 leaf for the peers' servers: (certificate path, key path)."""
    from wirl.demo.certificates import make_self_signed

    directory = tmp_path_factory.mktemp("peer-certificate")
    certificate, key = make_self_signed()
    (directory / "cert.pem").write_bytes(certificate)
    (directory / "key.pem").write_bytes(key)
    return str(directory / "cert.pem"), str(directory / "key.pem")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- aioquic ------------------------------------------------------------------------------

aioquic_needed = pytest.mark.skipif(not have_module("aioquic"), reason="aioquic is not installed")

CASES = {
    "get": [(b"GET", b"/", b"")],
    "post-5MB": [(b"POST", b"/echo", upload_body(UPLOAD_SIZE))],
    "50-concurrent": [(b"GET", b"/bytes?n=%d" % (1000 * i + 7), b"") for i in range(CONCURRENT)],
}


@aioquic_needed
@pytest.mark.parametrize("case", CASES)
def test_aioquic_client_against_our_server(server, case):
    from h3_wire_peers import fetch_all

    requests = CASES[case]
    responses = asyncio.run(fetch_all("127.0.0.1", server.port, server.certificate, requests))
    for (method, path, body), (status, headers, received) in zip(requests, responses):
        if path == b"/":
            expected = HELLO
        elif path == b"/echo":
            expected = body
        else:
            expected = word_body(int(path.split(b"=")[1]))
        assert (status, len(received)) == (200, len(expected)), path
        assert received == expected, path
        assert headers[b"content-length"] == b"%d" % len(expected)


@aioquic_needed
@pytest.mark.parametrize("case", CASES)
def test_our_client_against_aioquic_server(throwaway, case):
    from h3_wire_peers import peer_body, serving

    requests = CASES[case]
    upload = requests[0][2]

    async def run():
        async with serving(*throwaway) as (port, served):
            paths = [path.decode() for _, path, _ in requests]
            args = ["get", "--http3", "--cacert", throwaway[0]]
            if upload:
                args += ["-d", "@-"]
            args += [f"https://127.0.0.1:{port}{path}" for path in paths]
            process = await asyncio.create_subprocess_exec(
                sys.executable, "-m", "wirl", *args, stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(process.communicate(upload), 60)
            return process.returncode, out, err.decode(), served.served

    code, out, err, served = asyncio.run(run())
    assert code == 0, err
    if case == "get":
        expected = b"not found\n"
    elif case == "post-5MB":
        expected = upload
    else:
        expected = b"".join(peer_body(1000 * i + 7) for i in range(CONCURRENT))
    assert out == expected
    assert served == len(requests)
    assert f"* {len(requests)} request(s) over 1 connection(s)" in err


# -- hypercorn ------------------------------------------------------------------------------

ASGI_APP = textwrap.dedent('''
    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        body = b""
        while True:
            message = await receive()
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        if scope["path"] == "/echo":
            data = body
        else:
            data = bytes(range(256)) * 4000 + scope["http_version"].encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", b"%d" % len(data)), (b"x-peer", b"asgi")]})
        await send({"type": "http.response.body", "body": data})
''')


@contextmanager
def hypercorn_serving(tmp_path, certificate, key):
    (tmp_path / "peer_app.py").write_text(ASGI_APP)
    port = free_port()
    process = subprocess.Popen(
        [sys.executable, "-m", "hypercorn", "--quic-bind", f"127.0.0.1:{port}", "--bind", f"127.0.0.1:{port}",
         "--certfile", certificate, "--keyfile", key, "peer_app:app"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.1)
        else:
            raise RuntimeError("hypercorn did not start")
        yield port
    finally:
        process.terminate()
        process.wait(10)


@pytest.mark.skipif(not (have_module("hypercorn") and have_module("aioquic")),
                    reason="hypercorn with its h3 extra is not installed")
def test_our_client_against_hypercorn_over_http3(tmp_path, throwaway):
    # This server takes uploads slowly on a shared machine; a megabyte shows the flow of an upload.
    upload = upload_body(1_000_000)
    with hypercorn_serving(tmp_path, *throwaway) as port:
        got = run_wirl("get", "--http3", "--cacert", throwaway[0], "-i", f"https://127.0.0.1:{port}/", timeout=60)
        echoed = run_wirl("get", "--http3", "--cacert", throwaway[0], "-d", "@-", f"https://127.0.0.1:{port}/echo",
                          input=upload, timeout=60)
    assert got.returncode == 0, got.stderr.decode()
    head, _, body = got.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/3 200\r\n") and b"x-peer: asgi" in head
    assert body == bytes(range(256)) * 4000 + b"3"  # the server saw HTTP version 3
    assert echoed.returncode == 0, echoed.stderr.decode()
    assert echoed.stdout == upload


# -- niquests -------------------------------------------------------------------------------

NIQUESTS_SCRIPT = textwrap.dedent('''
    import hashlib, sys
    import niquests
    port, certificate = int(sys.argv[1]), sys.argv[2]
    session = niquests.Session(disable_http1=True, disable_http2=True)
    url = f"https://localhost:{port}"
    first = session.get(url + "/", verify=certificate)
    upload = hashlib.shake_256(b"wirl upload").digest(5_000_000)
    echo = session.post(url + "/echo", data=upload, verify=certificate)
    big = session.get(url + "/bytes?n=3000000", verify=certificate)
    print(first.http_version, first.status_code, first.content.decode().strip())
    print(echo.status_code, echo.content == upload)
    print(big.status_code, hashlib.sha256(big.content).hexdigest())
''')


def issued_chain(directory: Path) -> tuple[str, str, str]:
    """A test CA and a P-256 leaf it issued for localhost: (CA path, chain path, key path).

    The client of this test verifies against a CA, as its verifier takes no self-signed leaf as an
    anchor; the server loads the chain with --cert and --key."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, leaf_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "wirl test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(leaf_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    (directory / "ca.pem").write_bytes(ca.public_bytes(pem))
    (directory / "chain.pem").write_bytes(leaf.public_bytes(pem) + ca.public_bytes(pem))
    (directory / "key.pem").write_bytes(leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                               serialization.NoEncryption()))
    return str(directory / "ca.pem"), str(directory / "chain.pem"), str(directory / "key.pem")


@pytest.mark.skipif(not os.path.exists(NIQUESTS_PYTHON), reason=f"no niquests virtualenv at {NIQUESTS_PYTHON}")
def test_niquests_client_against_our_server_with_a_loaded_chain(tmp_path):
    ca, chain, key = issued_chain(tmp_path)
    script = tmp_path / "niquests_client.py"
    script.write_text(NIQUESTS_SCRIPT)
    with running_demo_server("--quiet", "--cert", chain, "--key", key) as server:
        assert "certificate (loaded): " + chain in server.banner
        result = subprocess.run([NIQUESTS_PYTHON, str(script), str(server.port), ca], capture_output=True, timeout=90)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    lines = result.stdout.decode().splitlines()
    assert lines[0] == "30 200 Hello from wirl!"  # HTTP/3, straight away: niquests was told to use nothing else
    assert lines[1] == "200 True"
    assert lines[2] == "200 " + hashlib.sha256(word_body(3_000_000)).hexdigest()


# -- ngtcp2 ---------------------------------------------------------------------------------


@pytest.mark.skipif(GTLSCLIENT is None, reason="ngtcp2-client (gtlsclient) is not installed")
def test_ngtcp2_client_downloads_20_MB_from_our_server(server, tmp_path):
    url = f"https://127.0.0.1:{server.port}/bytes?n={BIG_DOWNLOAD}"
    result = subprocess.run(
        [GTLSCLIENT, "-q", "--exit-on-all-streams-close", "--download", str(tmp_path), "127.0.0.1", str(server.port),
         url, f"https://127.0.0.1:{server.port}/"],
        capture_output=True, timeout=90)
    files = {os.path.basename(path): Path(path).read_bytes() for path in glob.glob(str(tmp_path / "*"))}
    assert result.returncode == 0, result.stderr.decode()[-2000:]
    downloads = sorted(files.values(), key=len)
    assert downloads[0] == HELLO
    assert len(downloads[-1]) == BIG_DOWNLOAD and downloads[-1] == word_body(BIG_DOWNLOAD)


@pytest.mark.skipif(GTLSSERVER is None, reason="ngtcp2-server (gtlsserver) is not installed")
def test_our_client_downloads_20_MB_from_ngtcp2_server(tmp_path, throwaway):
    htdocs = tmp_path / "htdocs"
    htdocs.mkdir()
    big = upload_body(BIG_DOWNLOAD)
    (htdocs / "big").write_bytes(big)
    (htdocs / "index.html").write_bytes(HELLO)
    port = free_port()
    process = subprocess.Popen([GTLSSERVER, "-q", "-d", str(htdocs), "127.0.0.1", str(port), throwaway[1], throwaway[0]],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)
        result = run_wirl("get", "--http3", "--cacert", throwaway[0], f"https://127.0.0.1:{port}/big",
                          f"https://127.0.0.1:{port}/index.html", timeout=90)
    finally:
        process.terminate()
        process.wait(10)
    assert result.returncode == 0, result.stderr.decode()[-2000:]
    assert result.stdout == big + HELLO
    assert "* 2 request(s) over 1 connection(s)" in result.stderr.decode()


# -- our own client, workers, errors ----------------------------------------------------------


def test_get_http3_against_our_server(server):
    upload = upload_body(UPLOAD_SIZE)
    result = run_wirl("get", "--http3", "--cacert", server.certificate, "-d", "@-",
                      server.https_url + "/echo", input=upload, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == upload
    assert "* connection 1: POST " in result.stderr.decode()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--http3", "http://127.0.0.1:1/"], "HTTP/3 needs https:// URLs"),
        (["--http3", "--pinnedpubkey", "sha256//short", "https://127.0.0.1:1/"], "--pinnedpubkey takes sha256//"),
        (["--http3", "--pipeline", "https://127.0.0.1:1/"], "are HTTP/1.1 options"),
    ],
    ids=["cleartext-url", "bad-pin", "pipeline"],
)
def test_get_http3_refuses_what_it_cannot_do(args, message):
    result = run_wirl("get", *args)
    assert result.returncode == 1
    assert message in result.stderr.decode()


def test_get_http3_verifies_the_server_as_curl_does(server, tmp_path):
    """Without --cacert the system's authorities decide (and do not know the
    throwaway certificate); --cacert, a matching --pinnedpubkey or --insecure
    connect; a wrong pin is refused, and the key log goes where
    SSLKEYLOGFILE says."""
    import base64
    import hashlib

    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    with open(server.certificate, "rb") as file:
        certificate = x509.load_pem_x509_certificate(file.read())
    spki = certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
    pin = "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()
    wrong_pin = "sha256//" + base64.b64encode(bytes(32)).decode()
    url = server.https_url + "/"
    cases = [
        ([], "untrusted self-signed certificate (alert 48)"),
        (["--cacert", server.certificate], None),
        (["--insecure", "--pinnedpubkey", pin], None),
        (["--insecure"], None),
        (["--insecure", "--pinnedpubkey", wrong_pin], "does not match the pinned one"),
    ]
    for options, refusal in cases:
        result = run_wirl("get", "--http3", "--timeout", "5", *options, url,
                          env={"SSLKEYLOGFILE": str(tmp_path / "keys.log")})
        if refusal is None:
            assert result.returncode == 0, (options, result.stderr.decode())
        else:
            assert result.returncode == 1 and refusal in result.stderr.decode(), (options, result.stderr.decode())
    labels = {line.split(" ")[0] for line in (tmp_path / "keys.log").read_text().splitlines()}
    assert {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0"} <= labels


def test_get_http3_reports_a_server_that_does_not_answer(tmp_path):
    from wirl.demo.certificates import make_self_signed

    (tmp_path / "cert.pem").write_bytes(make_self_signed()[0])
    result = run_wirl("get", "--http3", "--timeout", "1", "--cacert", str(tmp_path / "cert.pem"),
                      f"https://127.0.0.1:{free_port()}/")
    assert result.returncode == 1
    assert result.stderr.decode().startswith("error: the handshake did not complete")


WORKER_CONNECTIONS = 20
REQUESTS_PER_CONNECTION = 50


def test_two_workers_answer_1000_requests_from_20_connections():
    from wirl.demo.certificates import pinned_certificate
    from wirl.demo.http3 import Http3Client

    with running_demo_server("--workers", "2") as process:
        certificate = pinned_certificate(process.certificate)

        async def one_connection(index):
            async with Http3Client("127.0.0.1", process.port, server_certificate=certificate,
                                   server_name="localhost", timeout=20) as client:
                exchanges = await asyncio.gather(*(
                    client.request(b"GET", b"/bytes?n=%d" % (index * 100 + request))
                    for request in range(REQUESTS_PER_CONNECTION)))
                return [(ex.status, ex.body == word_body(index * 100 + request))
                        for request, ex in enumerate(exchanges)], client.connections_opened

        async def everything():
            return await asyncio.gather(*(one_connection(index) for index in range(WORKER_CONNECTIONS)))

        results = asyncio.run(everything())
        time.sleep(0.2)
        log = process.log()
    answers = [answer for answered, _ in results for answer in answered]
    assert len(answers) == WORKER_CONNECTIONS * REQUESTS_PER_CONNECTION
    assert answers == [(200, True)] * len(answers)
    assert all(opened == 1 for _, opened in results)
    # Each worker logs what it served: both took a share, and the total is every request.
    served = re.findall(r"^\[worker (\d) pid \d+\] .* HTTP/3\" 200", log, re.M)
    assert len(served) == len(answers)
    assert set(served) == {"1", "2"}

