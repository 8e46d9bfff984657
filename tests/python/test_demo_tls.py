"""The demo server's TLS side (``python -m wirl serve``, a throwaway self-signed certificate) against curl,
nghttp and our own ``get``, each pinning the certificate from the file the server printed.

TLS and cleartext share the port; ALPN picks HTTP/2 or HTTP/1.1 over TLS, and every TCP response
advertises HTTP/3 on the same port number with Alt-Svc.
"""

from __future__ import annotations

import shutil
import ssl
import subprocess

import pytest
from cryptography import x509
from cryptography.x509.oid import ExtensionOID

from demo_server_process import CURL, HELLO, curl, patterned, run_wirl, demo_server_fixture  # noqa: F401 (fixture)

NGHTTP = shutil.which("nghttp")
PAYLOAD = patterned(300_000)


def word_body(size: int) -> bytes:
    """What /bytes?n=size serves: 8-byte big-endian word numbers."""
    return b"".join(index.to_bytes(8, "big") for index in range((size + 7) // 8))[:size]


def test_the_throwaway_certificate_is_a_pinnable_leaf(server):
    with open(server.certificate, "rb") as file:
        certificate = x509.load_pem_x509_certificate(file.read())
    constraints = certificate.extensions.get_extension_for_oid(ExtensionOID.BASIC_CONSTRAINTS).value
    names = certificate.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME).value
    assert constraints.ca is False
    assert "localhost" in names.get_values_for_type(x509.DNSName)
    assert "127.0.0.1" in [str(address) for address in names.get_values_for_type(x509.IPAddress)]
    # The fingerprint printed is the one a client sees on the wire.
    der = ssl.get_server_certificate(("127.0.0.1", server.port)).encode()
    seen = x509.load_pem_x509_certificate(der).fingerprint(certificate.signature_hash_algorithm.__class__())
    printed = next(line for line in server.banner.splitlines() if line.startswith("certificate sha256: "))
    assert printed.split(": ")[1] == seen.hex(":").upper()


@pytest.mark.skipif(CURL is None, reason="curl is not installed")
@pytest.mark.parametrize(
    "version, options, path, stdin, body",
    [
        ("2", ("--http2",), "/", None, HELLO),
        ("2", ("--http2", "--data-binary", "@-"), "/echo", PAYLOAD, PAYLOAD),
        ("2", ("--http2",), "/bytes?n=2000000", None, word_body(2_000_000)),
        ("1.1", ("--http1.1",), "/stream?n=3", None, b"chunk 1 of 3\nchunk 2 of 3\nchunk 3 of 3\n"),
        ("1.1", ("--http1.1", "--data-binary", "@-", "-H", "Expect:"), "/echo", PAYLOAD, PAYLOAD),
    ],
    ids=["h2-get", "h2-upload", "h2-2MB", "h1-stream", "h1-upload"],
)
def test_curl_over_tls(server, tmp_path, version, options, path, stdin, body):
    headers = tmp_path / "headers"
    result = curl("--cacert", server.certificate, "-D", str(headers), "-w", "\n|%{http_version} %{ssl_verify_result}",
                  *options, server.https_url + path, input=stdin)
    head = headers.read_bytes()
    received, _, summary = result.stdout.rpartition(b"\n|")
    assert received == body
    assert summary.decode() == f"{version} 0"  # the version ALPN chose; the pinned certificate verified
    assert f'alt-svc: h3=":{server.port}"'.encode() in head.lower()


@pytest.mark.skipif(CURL is None, reason="curl is not installed")
def test_curl_by_name_and_cleartext_on_the_same_port(server):
    named = curl("--cacert", server.certificate, f"https://localhost:{server.port}/")
    cleartext = curl("--http2-prior-knowledge", "-w", "|%{http_version}", server.url + "/")
    assert named.stdout == HELLO
    assert cleartext.stdout == HELLO + b"|2"


@pytest.mark.skipif(CURL is None, reason="curl is not installed")
def test_curl_refuses_the_server_without_the_pin(server, tmp_path):
    other = tmp_path / "other.pem"
    from wirl.demo.certificates import make_self_signed

    other.write_bytes(make_self_signed()[0])
    result = subprocess.run([CURL, "--silent", "--max-time", "10", "--cacert", str(other), server.https_url + "/"],
                            capture_output=True, timeout=20)
    assert result.returncode == 60  # the peer's certificate cannot be authenticated


@pytest.mark.skipif(NGHTTP is None, reason="nghttp is not installed")
def test_nghttp_over_tls_multiplexes_on_one_connection(server, tmp_path):
    # nghttp does not verify certificates; ALPN h2 and the data are what it shows.
    result = subprocess.run(
        [NGHTTP, "-v", "-n", "--timeout=10", server.https_url + "/", server.https_url + "/stream?n=2",
         server.https_url + "/bytes?n=300000", server.https_url + "/missing"],
        capture_output=True, timeout=30,
    )
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out[-2000:]
    assert "The negotiated protocol: h2" in out
    statuses = [line.split(":status: ")[1] for line in out.splitlines() if ":status: " in line and "recv" in line]
    assert sorted(statuses) == ["200", "200", "200", "404"]


@pytest.mark.parametrize(
    "options, summary",
    [
        (["--http1"], "* 3 request(s) over 1 connection(s)"),
        (["--http2"], "* 3 request(s) over 1 connection(s)"),
    ],
    ids=["http1", "http2"],
)
def test_get_command_over_tls_pins_the_certificate(server, options, summary):
    urls = [server.https_url + "/", server.https_url + "/bytes?n=3000000", server.https_url + "/missing"]
    result = run_wirl("get", "--cacert", server.certificate, *options, "-i", *urls)
    err = result.stderr.decode()
    assert result.returncode == 0, err
    assert summary in err
    # The 3 MB body gets progress lines, one per tenth when stderr is not a terminal, ending at 100%.
    progress = [line for line in err.splitlines() if line.startswith("* /bytes?n=3000000: ")]
    assert 2 <= len(progress) <= 12 and progress[-1].endswith("3.0 MB of 3.0 MB (100%)"), err
    assert word_body(3_000_000) in result.stdout
    assert result.stdout.count(f'alt-svc: h3=":{server.port}"'.encode().lower()) + \
        result.stdout.count(f'Alt-Svc: h3=":{server.port}"'.encode()) == 3


def test_get_command_refuses_an_unpinned_server(server, tmp_path):
    other = tmp_path / "other.pem"
    from wirl.demo.certificates import make_self_signed

    other.write_bytes(make_self_signed()[0])
    result = run_wirl("get", "--cacert", str(other), server.https_url + "/")
    assert result.returncode == 1
    assert b"CERTIFICATE_VERIFY_FAILED" in result.stderr
