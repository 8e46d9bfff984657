"""The README's HTTP/3 server and client snippets, run as pasted: the server in a subprocess, the client
against it, each from the same directory (the server writes the certificate the client pins)."""

from __future__ import annotations

import os
import re
import select
import socket
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def http3_snippets() -> list[str]:
    text = README.read_text()
    section = text[text.index("## HTTP/3 over a UDP socket"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_http3_server_and_client_run_as_pasted(tmp_path):
    server_code, client_code = http3_snippets()
    (tmp_path / "server.py").write_text(server_code)
    (tmp_path / "client.py").write_text(client_code)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    environment = dict(os.environ, PORT=str(port))
    server = subprocess.Popen([sys.executable, "server.py"], cwd=tmp_path, env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 20)
        assert ready and server.stdout.readline() == f"serving HTTP/3 on udp://127.0.0.1:{port}\n".encode()
        client = subprocess.run([sys.executable, "client.py"], cwd=tmp_path, env=environment,
                                capture_output=True, timeout=30)
    finally:
        server.terminate()
        server.wait(10)
        server.stdout.close()
    assert client.returncode == 0, client.stderr.decode()
    assert client.stdout == b"status 200\nbody b'hello over HTTP/3\\n'\n"
