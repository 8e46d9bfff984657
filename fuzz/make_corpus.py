#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz harnesses, fuzz/corpus/<harness>/.

Seeds come from the tests' own inputs (byte literals of the Python HTTP/1.1
tests, hex and text literals of the C++ unit tests, the packet-protection
samples and certificates in tests/cpp/data), from the HPACK conformance
stories in tests/data/hpack (their "wire" blocks) and from the QPACK interop
files in tests/data/qpack (encoder streams and sections). The TLS handshake
harnesses record their own seeds, real messages of an in-memory handshake,
and so does the HTTP/3 connection harness (scripts around requests its QPACK
encoder and frame writers build): they are asked to when built in build/fuzz
(fuzz/run.sh builds them), and their directories are left as they are
otherwise. Each seed is prefixed with the control bytes its harness reads
first (see the comment at the top of each harness). Every directory is rewritten from scratch and kept small: at most
MAX_SEEDS files of at most MAX_SEED_BYTES bytes each.

Usage: python3 fuzz/make_corpus.py [--data DIR] [harness ...]   (default: all)
"""

import argparse
import ast
import hashlib
import json
import os
import re
import struct
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
MAX_SEEDS = 150
MAX_SEED_BYTES = 4096
# HTTP/1.1 seeds may be larger: the line limit of the head parser is 16 KiB.
MAX_H1_SEED_BYTES = 20000

# --- reading the tests ------------------------------------------------------


def python_byte_literals(paths):
    """Byte strings written in Python test files, with b"..." + b"..." and
    b"..." * n folded."""

    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, bytes):
            return node.value
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
            left, right = value(node.left), value(node.right)
            if left is not None and right is not None:
                return left + right
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mult):
            left = value(node.left)
            if left is not None and isinstance(node.right, ast.Constant) and isinstance(node.right.value, int):
                return left * min(node.right.value, 4096)
        return None

    found = []
    for path in paths:
        tree = ast.parse(path.read_text())
        for node in ast.walk(tree):
            v = value(node)
            if v:
                found.append(v)
    return found


CPP_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CPP_ADJACENT = re.compile(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+')


def unescape_cpp(text):
    out = bytearray()
    i = 0
    simple = {"n": 10, "r": 13, "t": 9, "\\": 92, '"': 34, "'": 39, "0": 0, "a": 7, "b": 8, "f": 12, "v": 11}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            e = text[i + 1]
            if e == "x":
                digits = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2:])
                out.append(int(digits.group(0), 16))
                i += 2 + len(digits.group(0))
                continue
            out.append(simple.get(e, ord(e)))
            i += 2
            continue
        out.extend(c.encode())
        i += 1
    return bytes(out)


def cpp_strings(paths):
    """String literals of C++ test files, adjacent literals joined."""
    found = []
    for path in paths:
        for run in CPP_ADJACENT.finditer(path.read_text()):
            found.append("".join(unescape_cpp(m.group(1)).decode("latin-1") for m in CPP_STRING.finditer(run.group(0))))
    return found


def hex_literals(paths):
    """C++ literals that are hex byte strings (spaces allowed)."""
    out = []
    for s in cpp_strings(paths):
        compact = s.replace(" ", "")
        if len(compact) >= 2 and len(compact) % 2 == 0 and re.fullmatch(r"[0-9a-fA-F]+", compact):
            out.append(bytes.fromhex(compact))
    return out


def data_file_hex(path, keys):
    """Hex values of `key = hex` lines of a test data file."""
    out = []
    for line in path.read_text().splitlines():
        m = re.match(r"\s*(\w+)\s*=\s*([0-9a-fA-F]+)\s*$", line)
        if m and m.group(1) in keys and len(m.group(2)) % 2 == 0:
            out.append(bytes.fromhex(m.group(2)))
    return out


def hpack_stories(data):
    """Each conformance story as a list of (header_table_size or None, wire)."""
    stories = []
    for path in sorted((data / "hpack").glob("*/story_*.json")):
        cases = json.loads(path.read_text()).get("cases", [])
        stories.append([(c.get("header_table_size"), bytes.fromhex(c["wire"])) for c in cases if "wire" in c])
    return stories


def hpack_strings(block):
    """The string literals of an HPACK block, as (huffman, bytes)."""
    out = []
    at = 0

    def integer(prefix):
        nonlocal at
        limit = (1 << prefix) - 1
        value = block[at] & limit
        at += 1
        if value < limit:
            return value
        shift = 0
        while at < len(block):
            b = block[at]
            at += 1
            value += (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return value

    def string():
        nonlocal at
        huffman = bool(block[at] & 0x80)
        length = integer(7)
        out.append((huffman, block[at:at + length]))
        at += length

    try:
        while at < len(block):
            first = block[at]
            if first & 0x80:
                integer(7)
            elif first & 0xC0 == 0x40:
                if integer(6) == 0:
                    string()
                string()
            elif first & 0xE0 == 0x20:
                integer(5)
            else:
                if integer(4) == 0:
                    string()
                string()
    except IndexError:
        pass
    return out


def qpack_interop_files(data):
    """Each QPACK interop file under qpack/encoded as (table capacity, blocked
    streams, [(stream id, bytes)]), in the layout of qpack/README.md."""
    files = []
    for path in sorted((data / "qpack" / "encoded").rglob("*.out*")):
        settings = path.name.split(".out", 1)[1]
        if settings:
            table, blocked, _ack = (int(x) for x in settings[1:].split("."))
        else:
            table, blocked = 220, 16  # the RFC 9204 Appendix B examples
        raw = path.read_bytes()
        blocks = []
        at = 0
        while at + 12 <= len(raw):
            stream, length = struct.unpack(">QI", raw[at:at + 12])
            blocks.append((stream, raw[at + 12:at + 12 + length]))
            at += 12 + length
        files.append((table, blocked, blocks))
    return files


# --- building seeds per harness ---------------------------------------------


def h1_seeds(messages, client):
    seeds = []
    # flags: end of input, hold the rest, bytewise, lazy reader (see h1_driver.h)
    flag_variants = [0x01, 0x05, 0x00, 0x03, 0x09, 0x04]
    for i, message in enumerate(messages):
        flags = flag_variants[i % len(flag_variants)]
        methods = [0, 1, 2, 0o11, 0o22][i % 5]  # GET, HEAD, CONNECT, mixes
        head = bytes([flags]) + (struct.pack(">H", methods) if client else b"")
        if i % 4 == 3:
            head += bytes([2, 0x80 | 7, 0x80 | 0])  # a small held piece, then a 1024-byte one
        else:
            head += b"\x00"
        seeds.append(head + message)
    return seeds


def h1_path_seeds(client):
    """A few seeds the tests' inputs do not provide: first reads of 1024 bytes
    or more (the head-split and zero-copy body paths), a body arriving in its
    own held piece, and heads at the field-count and line-length limits."""
    seeds = []
    fields = b"".join(b"X-%d: v\r\n" % i for i in range(98))
    if client:
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n"
        seeds.append(b"\x05\x00\x00\x00" + head + b"x" * 1500 + b"HTTP/1.1 204 No Content\r\n\r\n")
        seeds.append(b"\x05\x00\x00" + bytes([1, len(head)]) + head + b"y" * 1500)
        seeds.append(b"\x05\x00\x00\x00HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"z" * 1200)
        seeds.append(b"\x05\x00\x00\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"400\r\n" + b"c" * 1024 + b"\r\n0\r\nX-T: 1\r\n\r\n")
        seeds.append(b"\x01\x00\x00\x00HTTP/1.1 200 OK\r\n" + fields + b"Content-Length: 0\r\n\r\n")
        seeds.append(b"\x01\x00\x00\x00HTTP/1.1 200 OK\r\nX-Long: " + b"l" * 16380 + b"\r\n\r\n")
    else:
        head = b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1500\r\n\r\n"
        seeds.append(b"\x05\x00" + head + b"x" * 1500 + b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        seeds.append(b"\x05" + bytes([1, len(head)]) + head + b"y" * 1500)
        seeds.append(b"\x05\x00POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"400\r\n" + b"c" * 1024 + b"\r\n0\r\nX-T: 1\r\n\r\n")
        seeds.append(b"\x01\x00GET / HTTP/1.1\r\nHost: a\r\n" + fields + b"X-A: 1\r\n\r\n")
        seeds.append(b"\x01\x00GET /" + b"p" * 16380 + b" HTTP/1.1\r\nHost: a\r\n\r\n")
    return seeds


def looks_like_request(b):
    return re.match(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+ \S+ HTTP/1\.\d\r?\n", b) is not None


def encode_integer_continuation(value):
    """The continuation bytes of an RFC 7541 §5.1 integer, past its prefix."""
    out = bytearray()
    while value >= 0x80:
        out.append(0x80 | value & 0x7F)
        value >>= 7
    out.append(value)
    return bytes(out)


def qpack_seeds(files, test_literals):
    """Scripts for fuzz_qpack_decoder: the interop files' encoder-stream
    blocks and sections in file order, with their settings; then each hex
    literal of the decoder tests, once as a section and once as encoder-stream
    bytes, after two inserts."""
    seeds = []
    for table, blocked, blocks in files:
        seed = bytearray([0 if table >= 4096 else table // 16, min(blocked, 16)])
        # The round's encoders start with the table at its capacity without
        # saying so: a Set Dynamic Table Capacity goes first.
        capacity = bytes([0x3F]) + encode_integer_continuation(table - 31) if table >= 31 else bytes([0x20 | table])
        seed += b"\x00" + struct.pack(">H", len(capacity)) + capacity
        for stream, payload in blocks:
            control = 0 if stream == 0 else (stream % 64) << 2 | 1
            record = bytes([control]) + struct.pack(">H", len(payload)) + payload
            if len(seed) + len(record) > MAX_SEED_BYTES:
                break
            seed += record
        seeds.append(bytes(seed))
    setup = bytes.fromhex("3fe11f" "41610131" "41620132")
    head = b"\x00\x10" + b"\x00" + struct.pack(">H", len(setup)) + setup
    for literal in test_literals:
        seeds.append(head + b"\x11" + struct.pack(">H", len(literal)) + literal)
        seeds.append(head + b"\x00" + struct.pack(">H", len(literal)) + literal + b"\x03")
    return seeds


def varint(value, length=None):
    """A QUIC variable-length integer, of `length` bytes when given (longer
    than needed is legal)."""
    if length is None:
        length = 1 if value < 64 else 2 if value < 16384 else 4 if value < 1 << 30 else 8
    return (value | {1: 0, 2: 1, 4: 2, 8: 3}[length] << (8 * length - 2)).to_bytes(length, "big")


def h3_frame(kind, payload, type_length=None, length_length=None):
    return varint(kind, type_length) + varint(len(payload), length_length) + payload


def h3_settings(pairs):
    return h3_frame(4, b"".join(varint(i) + varint(v) for i, v in pairs))


def h3_frame_seeds(files):
    """Frame sequences for fuzz_h3_frames: SETTINGS, the one-integer frames,
    reserved and unknown types, non-minimal integers, and HEADERS carrying
    the interop files' field sections with DATA between them."""
    settings = h3_settings([(1, 4096), (7, 16), (6, 65536)])
    control = [
        settings,
        h3_frame(7, varint(0)),
        h3_frame(7, varint(1 << 40)),
        h3_frame(0xD, varint(8, 4)),
        h3_frame(3, varint(3, 8)),
        h3_frame(3, varint(3) + b"\x00"),  # trailing byte
        h3_frame(7, b""),  # no integer
        h3_frame(0x21, b"grease"),
        h3_frame(0x1F * 7 + 0x21, b"", 8, 8),
        h3_frame(2, b"\x00" * 5),  # an HTTP/2-only type
    ]
    seeds = [settings + b"".join(control[1:]), h3_settings([(0x21, 1), (1, 0), (0x3FFFFFFFFFFFFFFF, 1 << 61)])]
    seeds += [varint(4, 2) + varint(len(settings) - 2, 8) + settings[2:], control[1][:-1]]
    seeds += control
    for _, _, blocks in files:
        frames = b""
        for i, (stream, payload) in enumerate(blocks):
            if stream == 0:
                continue
            frames += h3_frame(1, payload, 1 + i % 2, 4 if i % 2 else None) + h3_frame(0, b"body bytes " * (i % 3))
            if len(frames) > MAX_SEED_BYTES // 2:
                break
        seeds.append(settings + frames)
    return seeds


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_seeds(blocks):
    preface_flag_server = 0x03  # server role, valid preface prepended
    settings = h2_frame(4, 0, 0, struct.pack(">HI", 1, 4096) + struct.pack(">HI", 4, 65535) + struct.pack(">HI", 5, 16384))
    settings_ack = h2_frame(4, 1, 0, b"")
    seeds = []
    for i, block in enumerate(blocks):
        stream = 1 + 2 * (i % 4)
        frames = [settings, settings_ack]
        if i % 3 == 0:
            frames.append(h2_frame(1, 0x05, stream, block))  # END_STREAM | END_HEADERS
        elif i % 3 == 1:
            half = len(block) // 2
            frames.append(h2_frame(1, 0x00, stream, block[:half]))
            frames.append(h2_frame(9, 0x04, stream, block[half:]))
        else:
            frames.append(h2_frame(1, 0x2C, stream, bytes([2]) + b"\x00\x00\x00\x00\x10" + block + b"\x00\x00"))
        frames.append(h2_frame(0, 0x08, stream, bytes([3]) + b"hello" + bytes(3)))
        frames.append(h2_frame(0, 0x01, stream, b"world"))
        frames.append(h2_frame(8, 0, 0, struct.pack(">I", 1024)))
        frames.append(h2_frame(6, 0, 0, bytes(range(8))))
        if i % 5 == 0:
            frames.append(h2_frame(3, 0, stream, struct.pack(">I", 8)))
            frames.append(h2_frame(2, 0, stream, bytes(5)))
            frames.append(h2_frame(0x0B, 0, 0, b"unknown"))
            frames.append(h2_frame(7, 0, 0, struct.pack(">II", 7, 0) + b"bye"))
        control = bytes([preface_flag_server if i % 2 else 0x00, [0, 1, 7, 64][i % 4]])
        seeds.append(control + b"".join(frames))
    return seeds


def h2_connection_seeds(blocks):
    """Scripts for fuzz_h2_connection: the peer's frames around the stories'
    header blocks, fed in pieces between pulls, sends and drains."""

    def feed(data):
        ops = b""
        for at in range(0, len(data), 200):
            piece = data[at:at + 200]
            ops += bytes([0, len(piece) - 1]) + piece
        return ops

    pull, drain = b"\x03", b"\x06"
    seeds = []
    for i, block in enumerate(blocks):
        if i % 2 == 0:  # server: a request, a body, our response
            peer = h2_frame(1, 0x04, 1, block) + h2_frame(0, 0x01, 1, b"request body")
            peer += h2_frame(8, 0, 0, struct.pack(">I", 1000)) + h2_frame(6, 0, 0, bytes(8))
            ops = feed(peer) + pull + b"\x04\x00\x00\x64" + b"\x05\x83\x00" + drain + pull + drain
            seeds.append(bytes([0x06]) + ops)
        else:  # client: our request, the peer's response head (:status 200), a body
            peer = h2_frame(1, 0x04, 1, b"\x88") + h2_frame(0, 0x00, 1, block) + h2_frame(0, 0x01, 1, b"")
            ops = b"\x04\x01" + drain + feed(peer) + pull + drain
            seeds.append(bytes([0x07]) + ops)
    return seeds


SELECTED = None  # harness names to rewrite; None for all


def x509_seeds(path):
    """Seeds of fuzz_tls_x509 (its input layout is at the top of the harness)."""
    fields = {}
    for line in path.read_text().splitlines():
        m = re.match(r"(\w+) = ([0-9a-f]+)$", line)
        if m:
            fields[m.group(1)] = bytes.fromhex(m.group(2))
    leaf, intermediate, root = fields["leaf"], fields["intermediate"], fields["root"]
    stranger = [fields["stranger_leaf"], fields["stranger_intermediate"]]
    valid = int.from_bytes(fields["leaf_not_before"], "big") + 86400
    expired = int.from_bytes(fields["intermediate_not_after"], "big")

    def chain_seed(certificates, name=b"server.test", address=False, time=valid):
        offset = (time - valid) & 0xFFFFFFFF
        seed = bytes([0, 1 if address else 0]) + struct.pack(">I", offset) + bytes([len(name)]) + name
        return seed + b"".join(struct.pack(">H", len(c)) + c for c in certificates)

    def signature_seed(source, scheme, content, key, signature):
        return bytes([1, source]) + struct.pack(">H", scheme) + bytes([len(content)]) + content + \
            struct.pack(">H", len(key)) + key + signature

    seeds = [
        chain_seed([leaf, intermediate]),
        chain_seed([leaf, intermediate], name=bytes([192, 0, 2, 7]), address=True),
        chain_seed([leaf, intermediate], name=b"a.wild.test"),
        chain_seed([leaf, intermediate], name=b"other.test"),
        chain_seed([leaf, intermediate], time=expired),
        chain_seed([intermediate, leaf]),
        chain_seed([leaf]),
        chain_seed([leaf, intermediate, root]),
        chain_seed([leaf, intermediate] + stranger),
        chain_seed(stranger),
        chain_seed([leaf[:len(leaf) // 2], intermediate]),
        chain_seed([intermediate[:40]] * 11),
    ]
    content, signature = fields["signed_content"][:255], fields["leaf_signature"]
    seeds += [
        signature_seed(2, 0x0403, content, b"", signature),
        signature_seed(1, 0x0403, content, fields["leaf_point"], signature),
        signature_seed(0, 0x0403, content, leaf, signature),
        signature_seed(0, 0x0804, content, leaf, signature),
        signature_seed(0, 0x0807, content, root, signature),
        signature_seed(2, 0x0201, content, b"", signature),
    ]
    return seeds


def write_corpus(name, seeds, max_seed_bytes=MAX_SEED_BYTES):
    if SELECTED is not None and name not in SELECTED:
        return
    directory = CORPUS / name
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    unique = []
    seen = set()
    for seed in seeds:
        if len(seed) > max_seed_bytes or seed in seen:
            continue
        seen.add(seed)
        unique.append(seed)
    if len(unique) > MAX_SEEDS:  # spread the picks over every source
        step = len(unique) / MAX_SEEDS
        unique = [unique[int(i * step)] for i in range(MAX_SEEDS)]
    for seed in unique:
        (directory / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{name}: {len(unique)} seeds, {sum(map(len, unique))} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=ROOT / "tests" / "data",
                        help="the test data directory holding hpack/ and qpack/ (default: tests/data)")
    parser.add_argument("harnesses", nargs="*", help="rewrite only these corpora")
    args = parser.parse_args()
    global SELECTED
    SELECTED = set(args.harnesses) or None
    tests = ROOT / "tests"
    cpp = tests / "cpp"

    # HTTP/1.1: byte literals of the Python tests and text literals of the C++ ones.
    literals = python_byte_literals(sorted((tests / "python").glob("test_h1_*.py")))
    literals += [s.encode("latin-1") for s in cpp_strings([cpp / "h1_engine_test.cc"])]
    requests = [b for b in literals if looks_like_request(b)]
    responses = [b for b in literals if b.startswith(b"HTTP/1.")]
    write_corpus("fuzz_h1_server", h1_seeds(requests, client=False) + h1_path_seeds(client=False),
                 MAX_H1_SEED_BYTES)
    write_corpus("fuzz_h1_client", h1_seeds(responses, client=True) + h1_path_seeds(client=True),
                 MAX_H1_SEED_BYTES)

    # HPACK: the conformance stories, with their table-size changes, and the
    # decoder tests' blocks.
    stories = hpack_stories(args.data)
    hpack = []
    for story in stories:
        seed = bytearray(b"\x00")
        for table_size, wire in story:
            record = b""
            if table_size is not None:
                record += struct.pack(">H", 0x8000 | min(table_size, 0x7FFF))
            record += struct.pack(">H", len(wire)) + wire
            if len(seed) + len(record) > MAX_SEED_BYTES:
                break
            seed += record
        hpack.append(bytes(seed))
    decoder_blocks = hex_literals([cpp / "h2_hpack_decoder_test.cc"])
    hpack += [b"\x00" + struct.pack(">H", len(b)) + b for b in decoder_blocks]
    write_corpus("fuzz_hpack_decoder", hpack)

    # Huffman: the Huffman-coded strings of the stories and the Huffman tests' hex.
    huffman = []
    for story in stories:
        for _, wire in story[:3]:
            huffman += [s for coded, s in hpack_strings(wire) if coded and s]
    huffman += hex_literals([cpp / "common_huffman_test.cc"])
    write_corpus("fuzz_huffman", huffman)

    # QPACK: the interop files and the decoder tests' sections and instructions.
    write_corpus("fuzz_qpack_decoder",
                 qpack_seeds(qpack_interop_files(args.data), hex_literals([cpp / "h3_qpack_decoder_test.cc"])))

    # HTTP/3 frames around the interop files' sections.
    write_corpus("fuzz_h3_frames", h3_frame_seeds(qpack_interop_files(args.data)))

    # HTTP/2 frames around the stories' header blocks.
    blocks = [wire for story in stories for _, wire in story[:2]] + decoder_blocks
    write_corpus("fuzz_h2_frames", h2_seeds(blocks))
    write_corpus("fuzz_h2_connection", h2_connection_seeds(blocks))

    # QUIC datagrams: the packet-header and datagram tests and the protected
    # packets of the packet-protection samples.
    packets = hex_literals([cpp / "quic_datagram_test.cc", cpp / "quic_packet_header_test.cc",
                            cpp / "quic_stateless_packets_test.cc"])
    packets += data_file_hex(cpp / "data" / "rfc9001_packet_protection.txt", {"protected_packet", "protected_header"})
    datagrams = []
    for i, packet in enumerate(packets):
        flags = [0x00, 0x01, 0x20, 0x03][i % 4]  # client, server, 8-byte short DCID, padded server
        datagrams.append(bytes([flags]) + struct.pack(">Q", [0, 0xA82F30EA, 1 << 40][i % 3]) + packet)
    write_corpus("fuzz_quic_datagram", datagrams)

    # QUIC frames: the frame codec and admission tests and the sample payloads.
    payloads = hex_literals([cpp / "quic_frame_codec_test.cc", cpp / "quic_frame_admission_test.cc"])
    payloads += data_file_hex(cpp / "data" / "rfc9001_packet_protection.txt", {"payload"})
    frames = []
    for i, payload in enumerate(payloads):
        control = bytes([i % 4]) + struct.pack(">HH", [1200, 40, 3, 70][i % 4], [100, 0, 5000, 64][i % 4])
        control += struct.pack(">QQ", [0, 1 << 20, 0x3F][i % 3], [4, 0x3FFF, 1 << 33][i % 3])
        frames.append(control + payload)
    write_corpus("fuzz_quic_frames", frames)

    # Transport parameters: the encoder and decoder tests' sets, as they are.
    write_corpus("fuzz_transport_parameters", hex_literals([cpp / "quic_transport_parameters_test.cc"]))

    # Certificates: the test certificates and raw keys, whole and cut short,
    # and the key-scan fragments of the credentials tests.
    certificates = data_file_hex(cpp / "data" / "tls_signature_vectors.txt", {"certificate", "public_key"})
    certificates += data_file_hex(cpp / "data" / "tls_handshake_certificate.txt", {"certificate"})
    certificates += [c[:n] for c in list(certificates) for n in (19, 64, len(c) // 2, len(c) - 1) if n < len(c)]
    certificates += hex_literals([cpp / "tls_credentials_test.cc"])
    write_corpus("fuzz_tls_certificate", certificates)

    # Certificate trust: the test hierarchy's chains (whole, reordered, cut,
    # with a stranger's certificates) for names, addresses and times, and its
    # leaf key with a real signature.
    write_corpus("fuzz_tls_x509", x509_seeds(cpp / "data" / "tls_x509_chains.txt"))

    # The TLS handshakes: real messages, recorded by the harnesses themselves.
    # The HTTP/3 connection records its own seeds too, built with our QPACK
    # encoder and frame writers.
    for name in ("fuzz_tls_client_hello", "fuzz_tls_server_flight", "fuzz_h3_connection", "fuzz_tls_tickets"):
        binary = ROOT / "build" / "fuzz" / "fuzz" / name
        if SELECTED is not None and name not in SELECTED:
            continue
        if not binary.exists():
            print(f"{name}: not built, seeds left as they are")
            continue
        with tempfile.TemporaryDirectory() as directory:
            subprocess.run([binary], env={**os.environ, "WIRL_FUZZ_WRITE_SEEDS": directory}, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            write_corpus(name, [p.read_bytes() for p in sorted(Path(directory).iterdir())])


if __name__ == "__main__":
    main()
