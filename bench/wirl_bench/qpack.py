"""QPACK workload 12: decoding the QPACK interop data and encoding its header lists, against pylsqpack.

The data is the copy in tests/data/qpack/ (see its README): header lists in
``qifs/*.qif`` and, under ``encoded/``, what independent encoders made of
them with various table capacities and blocked-stream limits. wirl has no
public Python QPACK coder; its decoder and encoder are reached through the
extension's testing seam (``_wirl._QpackDecoder``, ``_wirl._QpackEncoder``),
which hands back the same Python objects pylsqpack does (lists of
``(name, value)`` byte pairs). The C++ decoder and encoder alone are measured
by the C++ micro-benchmark (bench/qpack_bench.cc) over the same files, and
``cxx_micro`` puts those figures beside pylsqpack's.
"""

from __future__ import annotations

import glob
import os
import struct
from dataclasses import dataclass
from typing import Optional

from .harness import Row, Variant, Workload
from .peers import optional_import

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pylsqpack = optional_import("pylsqpack")

# wirl's decoder takes at most this many blocked streams (the encoders that
# were allowed more never block more than one stream at a time in this data);
# both decoders get the same limit.
MAX_BLOCKED = 16
# The encoding half: the peer decoder's settings both encoders are given.
ENCODE_CAPACITY = 4096
ENCODE_BLOCKED = 16
FIELD_SECTION_LIMIT = 65536
# RFC 9204 Appendix B's examples were produced for a 220-byte table.
DRAFT_EXAMPLES_CAPACITY = 220


def default_directory() -> str:
    return os.environ.get("WIRL_QPACK_DATA") or os.path.join(REPO_ROOT, "tests", "data", "qpack")


def prefixed_int(first: int, prefix_bits: int, value: int) -> bytes:
    """An RFC 9204 §4.1.1 prefixed integer whose first byte carries `first` above the prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def read_qif(path: str) -> list[list[tuple[bytes, bytes]]]:
    lists, current = [], []
    with open(path, "rb") as qif:
        for line in qif.read().split(b"\n"):
            if line.startswith(b"#"):
                continue
            if not line:
                if current:
                    lists.append(current)
                    current = []
                continue
            name, _, value = line.partition(b"\t")
            current.append((name, value))
    if current:
        lists.append(current)
    return lists


@dataclass
class EncodedFile:
    name: str  # encoder/file
    capacity: int
    blocked: int
    blocks: list[tuple[int, bytes]]  # (stream id, bytes); stream 0 carries encoder-stream bytes
    fields: int  # field lines in its sections

    @property
    def set_capacity(self) -> bytes:
        """Set Dynamic Table Capacity (RFC 9204 §4.3.1): the interop encoders assumed the table starts at
        their capacity and never say so on the encoder stream."""
        return prefixed_int(0x20, 5, self.capacity) if self.capacity else b""


def load_encoded(directory: str, limit: Optional[int] = None) -> list[EncodedFile]:
    qif_fields = {os.path.basename(p)[:-4]: sum(len(h) for h in read_qif(p))
                  for p in glob.glob(os.path.join(directory, "qifs", "*.qif"))}
    files = []
    for path in sorted(glob.glob(os.path.join(directory, "encoded", "**", "*.out*"), recursive=True)):
        base = os.path.basename(path)
        qif, _, settings = base.partition(".out")
        if settings:
            table, blocked, _ack = (int(x) for x in settings[1:].split("."))
        else:
            table, blocked = DRAFT_EXAMPLES_CAPACITY, MAX_BLOCKED
        with open(path, "rb") as encoded:
            data = encoded.read()
        blocks, at = [], 0
        while at < len(data):
            stream_id, length = struct.unpack_from(">QI", data, at)
            at += 12
            blocks.append((stream_id, data[at:at + length]))
            at += length
        files.append(EncodedFile(os.path.relpath(path, os.path.join(directory, "encoded")), table,
                                 min(blocked, MAX_BLOCKED), blocks, qif_fields.get(qif, 0)))
    return files[:limit] if limit is not None else files


# -- decoding ------------------------------------------------------------------------


def _wirl_decode(files: list[EncodedFile], sink: Optional[dict] = None):
    from wirl import _wirl

    Decoder = _wirl._QpackDecoder

    def op():
        fields = 0
        for f in files:
            decoder = Decoder(f.capacity, f.blocked)
            decode, feed_encoder, feedback = decoder.decode, decoder.feed_encoder, decoder.decoder_stream_bytes
            if f.capacity:
                feed_encoder(f.set_capacity)
            for stream_id, data in f.blocks:
                if stream_id == 0:
                    for unblocked_id, headers in feed_encoder(data):
                        fields += len(headers)
                        if sink is not None:
                            sink[(f.name, unblocked_id)] = headers
                else:
                    headers = decode(stream_id, data)
                    if headers is not None:
                        fields += len(headers)
                        if sink is not None:
                            sink[(f.name, stream_id)] = headers
                feedback()
        return fields

    return op


def _pylsqpack_decode(files: list[EncodedFile], sink: Optional[dict] = None):
    Decoder, StreamBlocked = pylsqpack.Decoder, pylsqpack.StreamBlocked

    def op():
        fields = 0
        for f in files:
            decoder = Decoder(f.capacity, f.blocked)
            feed_header, feed_encoder, resume = decoder.feed_header, decoder.feed_encoder, decoder.resume_header
            if f.capacity:
                feed_encoder(f.set_capacity)
            for stream_id, data in f.blocks:
                if stream_id == 0:
                    for unblocked_id in feed_encoder(data):
                        _control, headers = resume(unblocked_id)
                        fields += len(headers)
                        if sink is not None:
                            sink[(f.name, unblocked_id)] = headers
                else:
                    try:
                        _control, headers = feed_header(stream_id, data)
                    except StreamBlocked:
                        continue
                    fields += len(headers)
                    if sink is not None:
                        sink[(f.name, stream_id)] = headers
        return fields

    return op


# -- encoding ------------------------------------------------------------------------


def section_acknowledgment(stream_id: int) -> bytes:
    """Section Acknowledgment (RFC 9204 §4.4.1), as a decoder that got the section sends it."""
    return prefixed_int(0x80, 7, stream_id)


def _wirl_encode(lists: list[list[list[tuple[bytes, bytes]]]], sizes: Optional[list] = None):
    from wirl import _wirl

    Encoder = _wirl._QpackEncoder

    def op():
        total = 0
        for header_lists in lists:
            encoder = Encoder(ENCODE_CAPACITY, ENCODE_BLOCKED, FIELD_SECTION_LIMIT)
            encode, feed_decoder = encoder.encode, encoder.feed_decoder
            for index, headers in enumerate(header_lists):
                stream_id = 4 * index
                instructions, section = encode(stream_id, headers)
                total += len(instructions) + len(section)
                if section[0] != 0:  # Required Insert Count above zero: the peer acknowledges it
                    feed_decoder(section_acknowledgment(stream_id))
        if sizes is not None:
            sizes.append(total)

    return op


def _pylsqpack_encode(lists: list[list[list[tuple[bytes, bytes]]]], sizes: Optional[list] = None):
    Encoder = pylsqpack.Encoder

    def op():
        total = 0
        for header_lists in lists:
            encoder = Encoder()
            total += len(encoder.apply_settings(max_table_capacity=ENCODE_CAPACITY, blocked_streams=ENCODE_BLOCKED))
            encode, feed_decoder = encoder.encode, encoder.feed_decoder
            for index, headers in enumerate(header_lists):
                stream_id = 4 * index
                instructions, section = encode(stream_id, headers)
                total += len(instructions) + len(section)
                if section[0] != 0:
                    feed_decoder(section_acknowledgment(stream_id))
        if sizes is not None:
            sizes.append(total)

    return op


def _wirl_seam_missing() -> Optional[str]:
    try:
        from wirl import _wirl
    except ImportError:
        return "wirl's extension not importable"
    if not hasattr(_wirl, "_QpackDecoder"):
        return "wirl built without its QPACK testing seam"
    return None


def workload(quick: bool, directory: Optional[str] = None) -> Workload:
    directory = directory or default_directory()
    files = load_encoded(directory, limit=6 if quick else None)
    qifs = sorted(glob.glob(os.path.join(directory, "qifs", "*.qif")))
    lists = [read_qif(path)[: 20 if quick else None] for path in qifs]
    decode_fields = sum(f.fields for f in files)
    encode_fields = sum(len(h) for header_lists in lists for h in header_lists)
    decode_title = f"QPACK decode: {len(files)} encoded files of the interop data ({decode_fields} fields)"
    encode_title = (f"QPACK encode: the {sum(len(x) for x in lists)} header lists of {len(lists)} files, "
                    f"{ENCODE_CAPACITY}-byte table, each section acknowledged ({encode_fields} fields)")
    skip_wirl = _wirl_seam_missing()
    skip_peer = None if pylsqpack is not None else "pylsqpack not installed"
    describe: dict = {
        "encoded_files": len(files),
        "sections": sum(1 for f in files for sid, _ in f.blocks if sid != 0),
        "decode_fields": decode_fields,
        "encode_lists": sum(len(x) for x in lists),
        "encode_fields": encode_fields,
        "blocked_streams_limit": MAX_BLOCKED,
    }
    if skip_wirl is None and skip_peer is None:
        # Once, untimed: both decoders give every section the same header list.
        ours, theirs = {}, {}
        counted = (_wirl_decode(files, ours)(), _pylsqpack_decode(files, theirs)())
        assert counted[0] == counted[1] == decode_fields, (counted, decode_fields)
        assert ours.keys() == theirs.keys()
        assert all([tuple(x) for x in ours[k]] == [tuple(x) for x in theirs[k]] for k in ours)
        sizes: list = []
        _wirl_encode(lists, sizes)()
        _pylsqpack_encode(lists, sizes)()
        describe["encoded_bytes"] = {"wirl": sizes[0], "pylsqpack": sizes[1]}
    variants = []
    rows = []
    if skip_wirl is None and optional_import("cryptography") is not None:
        from . import qpack_h3

        h3_files = [f for f in files if qpack_h3.is_request_file(f)]
        if h3_files:
            recordings = [qpack_h3.record(f) for f in h3_files]
            h3_fields = sum(f.fields for f in h3_files)
            describe["h3connection_path"] = {
                "files": [f.name for f in h3_files],
                "sections": sum(r.sections for r in recordings),
                "fields": h3_fields,
                "requests": sum(r.requests for r in recordings),
                "refused_by_http3_rules": sum(r.sections - r.requests for r in recordings),
            }
            variants += [
                Variant("wirl:H3Connection", prepare=qpack_h3.replay_prepare(recordings), ops_per_call=h3_fields),
                Variant("pylsqpack:same files", make=lambda: _pylsqpack_decode(h3_files), ops_per_call=h3_fields,
                        skip=skip_peer),
            ]
            rows.append(Row("12", f"  QPACK decode through wirl's H3Connection: {len(h3_files)} request files "
                            f"({h3_fields} fields) as HEADERS on request streams, server side only", "field",
                            "wirl:H3Connection", "pylsqpack:same files",
                            note="the server's whole receive path (QUIC packets, HTTP/3 frames, Request events)"))
    variants += [
        Variant("wirl:decode", make=lambda: _wirl_decode(files), ops_per_call=decode_fields, skip=skip_wirl),
        Variant("pylsqpack:decode", make=lambda: _pylsqpack_decode(files), ops_per_call=decode_fields,
                skip=skip_peer),
        Variant("wirl:encode", make=lambda: _wirl_encode(lists), ops_per_call=encode_fields, skip=skip_wirl),
        Variant("pylsqpack:encode", make=lambda: _pylsqpack_encode(lists), ops_per_call=encode_fields,
                skip=skip_peer),
    ]
    note = "wirl through the extension's QPACK testing seam; both return lists of (name, value) bytes pairs"
    rows[0:0] = [Row("12", decode_title, "field", "wirl:decode", "pylsqpack:decode", 1.0, ">= 1x", note=note)]
    rows.append(Row("12", encode_title, "field", "wirl:encode", "pylsqpack:encode", 1.0, ">= 1x", note=note))
    return Workload(key="12", title="QPACK against pylsqpack", variants=variants, rows=rows, max_seconds=30.0,
                    cpu_clock=True, describe=describe)
