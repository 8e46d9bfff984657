"""Key exchange groups and HelloRetryRequest against ngtcp2's GnuTLS examples, over real UDP on loopback.

Our demo server takes a P-256 key share directly, and asks a client whose only share is of a group it
does not use (P-384) for P-256 with a HelloRetryRequest. Our client, whose first ClientHello carries an
x25519 share, answers a server that accepts only P-256 with a second ClientHello. Whether a retry
happened is read from the peer's own packet log: a second ClientHello is Initial CRYPTO data at a
non-zero offset from the client. aioquic has no setting for its groups, so it is not used here.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from demo_server_process import HELLO, run_wirl, running_demo_server

GTLSCLIENT = shutil.which("gtlsclient")
GTLSSERVER = shutil.which("gtlsserver") or (os.path.exists("/usr/sbin/gtlsserver") and "/usr/sbin/gtlsserver") or None

# A client's second ClientHello: Initial CRYPTO data it sends (tx) or that the server receives (rx)
# beyond offset 0.
SECOND_CLIENT_HELLO = {
    "client": re.compile(rb"frm tx \d+ Initial CRYPTO\(0x06\) offset=[1-9]"),
    "server": re.compile(rb"frm rx \d+ Initial CRYPTO\(0x06\) offset=[1-9]"),
}


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def server():
    with running_demo_server("--quiet") as process:
        yield process


@pytest.mark.skipif(GTLSCLIENT is None, reason="ngtcp2-client (gtlsclient) is not installed")
@pytest.mark.parametrize("groups, retry", [
    ("-GROUP-ALL:+GROUP-SECP256R1", False),  # a P-256 share, taken as it is
    ("-GROUP-ALL:+GROUP-SECP384R1:+GROUP-SECP256R1", True),  # a P-384 share only: a retry for P-256
], ids=["p256-share", "p384-share-then-retry"])
def test_ngtcp2_client_with_p256_reaches_our_server(server, tmp_path, groups, retry):
    url = f"https://127.0.0.1:{server.port}/"
    result = subprocess.run(
        [GTLSCLIENT, "--exit-on-all-streams-close", f"--groups={groups}", "--download", str(tmp_path),
         "127.0.0.1", str(server.port), url],
        capture_output=True, timeout=60)
    log = result.stdout + result.stderr
    assert result.returncode == 0, log.decode(errors="replace")[-3000:]
    files = [Path(path).read_bytes() for path in glob.glob(str(tmp_path / "*"))]
    assert files == [HELLO]
    assert bool(SECOND_CLIENT_HELLO["client"].search(log)) == retry, log.decode(errors="replace")[-3000:]


@pytest.fixture(scope="module")
def throwaway(tmp_path_factory):
    """A self-signed P-256 leaf for the peer's server: (certificate path, key path)."""
    from wirl.demo.certificates import make_self_signed

    directory = tmp_path_factory.mktemp("peer-certificate")
    certificate, key = make_self_signed()
    (directory / "cert.pem").write_bytes(certificate)
    (directory / "key.pem").write_bytes(key)
    return str(directory / "cert.pem"), str(directory / "key.pem")


@pytest.mark.skipif(GTLSSERVER is None, reason="ngtcp2-server (gtlsserver) is not installed")
@pytest.mark.parametrize("groups, retry", [
    ("-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1", False),  # our x25519 share, taken as it is
    ("-GROUP-ALL:+GROUP-SECP256R1", True),  # P-256 only: it asks our client for a P-256 share
], ids=["x25519", "p256-only-retry"])
def test_our_client_reaches_ngtcp2_server_by_its_group(tmp_path, throwaway, groups, retry):
    htdocs = tmp_path / "htdocs"
    htdocs.mkdir()
    (htdocs / "index.html").write_bytes(HELLO)
    port = free_port()
    log_path = tmp_path / "server.log"
    with open(log_path, "wb") as log_file:
        process = subprocess.Popen([GTLSSERVER, f"--groups={groups}", "-d", str(htdocs), "127.0.0.1", str(port),
                                    throwaway[1], throwaway[0]], stdout=log_file, stderr=subprocess.STDOUT)
        try:
            time.sleep(0.5)
            result = run_wirl("get", "--http3", "--cacert", throwaway[0], f"https://127.0.0.1:{port}/index.html",
                              timeout=60)
        finally:
            process.terminate()
            process.wait(10)
    log = log_path.read_bytes()
    assert result.returncode == 0, result.stderr.decode()[-2000:] + log.decode(errors="replace")[-2000:]
    assert result.stdout == HELLO
    assert bool(SECOND_CLIENT_HELLO["server"].search(log)) == retry, log.decode(errors="replace")[-3000:]
