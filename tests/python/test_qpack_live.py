"""QPACK against a live independent peer: our encoder feeding pylsqpack's
decoder and pylsqpack's encoder feeding ours, over encoder-stream,
decoder-stream and field-section bytes only (RFC 9204 §2, §4).

Each direction is one `Link`: an encoder, the decoder on the other side, and
the stream bytes in flight between them. The decoder's decoder-stream output
(Section Acknowledgments, Stream Cancellations, Insert Count Increments) goes
back to the encoder, at once or later, so acknowledgment handling is
exercised on both sides. Encoder-stream bytes can be held back and delivered
after the sections that need them, and both streams' bytes are split at
arbitrary points, so instructions arrive in pieces and sections block and
later unblock; streams can be reset while blocked, or before their section
arrives at all.

Our engines are reached through the extension's testing seam,
`_wirl._QpackEncoder` and `_wirl._QpackDecoder`.
"""

import pathlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import wirl
from wirl import _wirl

pylsqpack = pytest.importorskip("pylsqpack")

QIF_DIR = pathlib.Path(__file__).resolve().parent.parent / "data" / "qpack" / "qifs"
QIF_FILES = sorted(QIF_DIR.glob("*.qif"))

# SETTINGS_MAX_FIELD_SECTION_SIZE both decoders advertise here: within our
# decoder's own bound (65536), so it never refuses what our encoder sends.
FIELD_SECTION_LIMIT = 65536
# What our decoder can advertise at most; it clamps larger values to these.
OUR_MAX_CAPACITY = 4096
OUR_MAX_BLOCKED = 16


def read_qif(path):
    """The header lists of a .qif file: `name<TAB>value` lines, a blank line
    ending each list, `#` lines ignored."""
    lists, current = [], []
    for line in path.read_bytes().split(b"\n"):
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


def pieces(data, cuts):
    """`data` split at the given fractions of its length."""
    offsets = sorted({int(len(data) * cut) for cut in cuts} | {0, len(data)})
    return [data[a:b] for a, b in zip(offsets, offsets[1:])]


class Link:
    """One direction of QPACK: an encoder, the peer decoder, the
    encoder-stream bytes sent but not yet delivered, and the decoder-stream
    bytes produced but not yet delivered back. Records the sections decoded
    on each stream, in order, and the streams whose section is blocked."""

    def __init__(self):
        self.encoder_stream = bytearray()
        self.decoder_stream = bytearray()
        self.decoded = {}
        self.blocked = set()

    def encode(self, stream_id, headers):
        encoder_bytes, section = self._encode(stream_id, headers)
        self.encoder_stream += encoder_bytes
        return section

    def deliver(self, stream_id, section):
        assert stream_id not in self.blocked, "a blocked stream is not read further"
        headers = self._decode(stream_id, section)
        if headers is None:
            self.blocked.add(stream_id)
        else:
            self.decoded.setdefault(stream_id, []).append(headers)

    def flush(self, cuts=()):
        """Delivers the encoder-stream bytes in flight, in pieces."""
        data = bytes(self.encoder_stream)
        self.encoder_stream.clear()
        for piece in pieces(data, cuts):
            for stream_id, headers in self._feed_encoder(piece):
                assert stream_id in self.blocked, f"stream {stream_id} unblocked but was not blocked"
                self.blocked.remove(stream_id)
                self.decoded.setdefault(stream_id, []).append(headers)

    def acknowledge(self, cuts=()):
        """Delivers the decoder-stream bytes in flight, in pieces."""
        data = bytes(self.decoder_stream)
        self.decoder_stream.clear()
        for piece in pieces(data, cuts):
            self._feed_decoder(piece)

    def cancel(self, stream_id):
        self.blocked.discard(stream_id)
        self._cancel(stream_id)


class OursToPeer(Link):
    """Our encoder, pylsqpack's decoder."""

    def __init__(self, capacity, blocked, field_section_limit=FIELD_SECTION_LIMIT):
        super().__init__()
        self.encoder = _wirl._QpackEncoder(capacity, blocked, field_section_limit)
        self.decoder = pylsqpack.Decoder(capacity, blocked, max_field_section_size=field_section_limit)

    def _encode(self, stream_id, headers):
        return self.encoder.encode(stream_id, headers)

    def _decode(self, stream_id, section):
        try:
            control, headers = self.decoder.feed_header(stream_id, section)
        except pylsqpack.StreamBlocked:
            return None
        self.decoder_stream += control
        return headers

    def _feed_encoder(self, data):
        for stream_id in self.decoder.feed_encoder(data):
            control, headers = self.decoder.resume_header(stream_id)
            self.decoder_stream += control
            yield stream_id, headers

    def _cancel(self, stream_id):
        self.decoder_stream += self.decoder.cancel_stream(stream_id)

    def _feed_decoder(self, data):
        self.encoder.feed_decoder(data)


class PeerToOurs(Link):
    """pylsqpack's encoder, our decoder. The peer encoder is given the
    settings our decoder advertises (it clamps to its own maxima)."""

    def __init__(self, capacity, blocked):
        super().__init__()
        capacity, blocked = min(capacity, OUR_MAX_CAPACITY), min(blocked, OUR_MAX_BLOCKED)
        self.encoder = pylsqpack.Encoder()
        self.encoder_stream += self.encoder.apply_settings(capacity, blocked)
        self.decoder = _wirl._QpackDecoder(capacity, blocked)

    def _encode(self, stream_id, headers):
        return self.encoder.encode(stream_id, headers)

    def _decode(self, stream_id, section):
        headers = self.decoder.decode(stream_id, section)
        self.decoder_stream += self.decoder.decoder_stream_bytes()
        return headers

    def _feed_encoder(self, data):
        unblocked = self.decoder.feed_encoder(data)
        self.decoder_stream += self.decoder.decoder_stream_bytes()
        return unblocked

    def _cancel(self, stream_id):
        self.decoder.cancel(stream_id)
        self.decoder_stream += self.decoder.decoder_stream_bytes()

    def _feed_decoder(self, data):
        self.encoder.feed_decoder(data)


DIRECTIONS = {"ours-to-peer": OursToPeer, "peer-to-ours": PeerToOurs}


# ---- the interop header lists ----------------------------------------------

@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("capacity, blocked", [(0, 0), (256, 0), (256, 100), (4096, 0), (4096, 100), (16384, 100)])
@pytest.mark.parametrize("delivery", ["prompt", "late"])
@pytest.mark.parametrize("qif", QIF_FILES, ids=lambda path: path.stem)
def test_interop_header_lists(qif, delivery, capacity, blocked, direction):
    """Every header list of every .qif file decodes exactly, in order, on the
    other side. "prompt" delivers the encoder-stream bytes before each
    section; "late" sends batches of sections first, then the encoder-stream
    bytes in three pieces, so dynamic references block and unblock."""
    header_lists = read_qif(qif)
    link = DIRECTIONS[direction](capacity, blocked)
    batch = 8 if delivery == "late" else 1
    for start in range(0, len(header_lists), batch):
        for index in range(start, min(start + batch, len(header_lists))):
            stream_id = 4 * index
            section = link.encode(stream_id, header_lists[index])
            if delivery == "prompt":
                link.flush()
            link.deliver(stream_id, section)
            link.acknowledge()
        link.flush(cuts=(0.3, 0.6))
        link.acknowledge(cuts=(0.5,))
        assert not link.blocked
    assert [link.decoded[4 * index] for index in range(len(header_lists))] == [[fields] for fields in header_lists]
    if direction == "ours-to-peer":
        # Every section that referenced the table was acknowledged.
        assert link.encoder.unacknowledged_sections == 0
        assert link.encoder.known_received_count == link.encoder.insert_count
        # Our encoder uses the table only while the peer allows blocked
        # streams (RFC 9204 §2.1.2), and keeps pseudo-headers out of it. With
        # the full table every file with regular fields must exercise it;
        # with 256 bytes our all-or-nothing policy may leave it unused.
        regular = any(not name.startswith(b":") for fields in header_lists for name, _ in fields)
        if capacity == 0 or blocked == 0 or not regular:
            assert link.encoder.insert_count == 0
        elif capacity >= OUR_MAX_CAPACITY:
            assert link.encoder.insert_count > 0
    else:
        assert link.decoder.blocked_streams == 0


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("capacity", [64, 256, 4096, 16384])
def test_long_connection_wraps_the_required_insert_count(capacity, direction):
    """A long connection whose fields each appear in two consecutive sections
    (so both encoders insert them) pushes the insert count past
    2 * MaxEntries, so the Encoded Required Insert Count wraps (RFC 9204
    §4.5.1.1, with MaxEntries from the capacity the decoder advertises, even
    when the encoder uses less) and the table evicts continually. Every other
    batch of sections is delivered before its inserts."""
    link = DIRECTIONS[direction](capacity, 16)
    sent = []
    for index in range(4000):
        stream_id = 4 * index
        field_list = [(b":method", b"GET"), (b"x-pair", b"%d" % (index // 2))]
        section = link.encode(stream_id, field_list)
        sent.append(field_list)
        if index // 8 % 2 == 0:
            link.flush()
        link.deliver(stream_id, section)
        if index % 8 == 7:
            link.flush(cuts=(0.5,))
        link.acknowledge(cuts=(0.5,))
    link.flush()
    link.acknowledge()
    assert not link.blocked
    assert [link.decoded[4 * index] for index in range(len(sent))] == [[fields] for fields in sent]
    if direction == "ours-to-peer":
        assert link.encoder.insert_count > 2 * (capacity // 32)
    else:
        assert link.decoder.insert_count > 2 * (min(capacity, OUR_MAX_CAPACITY) // 32)


# ---- random header lists, both ways ----------------------------------------

PSEUDO_NAMES = [b":method", b":path", b":authority", b":scheme", b":status", b":protocol"]
# Names the static table holds (with and without matching values), and names
# it does not.
COMMON_NAMES = [b"content-type", b"accept", b"user-agent", b"cookie", b"cache-control", b"etag", b"x-request-id",
                b"x-forwarded-for", b"vary"]
COMMON_VALUES = [b"", b"GET", b"/", b"200", b"https", b"text/html; charset=utf-8", b"*/*", b"no-cache", b"gzip"]

names = st.one_of(
    st.sampled_from(PSEUDO_NAMES + COMMON_NAMES),
    st.text("abcdefghijklmnopqrstuvwxyz0123456789-", min_size=1, max_size=20).map(str.encode),
)
values = st.one_of(
    st.sampled_from(COMMON_VALUES),
    st.binary(max_size=40),
    # Long values: some fit a small table, some no table at all.
    st.builds(lambda unit, count: unit * count, st.binary(min_size=1, max_size=5), st.integers(40, 1200)),
)
fields = st.tuples(names, values)

# What happens to each section: "prompt" delivers the encoder-stream bytes
# before it, "late" leaves them for a later flush, "cancel" delivers it late
# and then resets its stream, "lost" resets its stream before it arrives (it
# never does).
ACTIONS = ["prompt", "prompt", "late", "late", "cancel", "lost"]


@st.composite
def scenarios(draw):
    """Peer settings, a list of steps, and the cut points at which in-flight
    stream bytes are split. Each step sends one field list, on a new stream
    or (trailers, say) on the previous step's stream once that stream's
    sections have all been decoded, and then may deliver the encoder-stream
    bytes and the decoder-stream bytes in flight."""
    # Capacities from none, through tables that hold one or two entries (the
    # Required Insert Count wraps every few inserts, RFC 9204 §4.5.1.1), to
    # more than our encoder uses; blocked streams likewise. Our decoder
    # advertises at most 4096 bytes and 16 streams.
    capacity = draw(st.sampled_from([0, 32, 64, 100, 256, 4096, 16384]))
    blocked = draw(st.sampled_from([0, 1, 2, 16, 100]))
    # A per-example pool of fields, so lists repeat fields and change them.
    pool = draw(st.lists(fields, min_size=1, max_size=10))
    # At least one field per list: the peer's decoder refuses an empty field
    # section (RFC 9204 §4.5 allows one; HTTP never sends one).
    field_lists = draw(st.lists(st.lists(st.one_of(st.sampled_from(pool), fields), min_size=1, max_size=12),
                                min_size=1, max_size=14))
    steps = [(field_list, draw(st.sampled_from(ACTIONS)), draw(st.booleans()), draw(st.booleans()),
              draw(st.booleans())) for field_list in field_lists]
    cuts = draw(st.lists(st.floats(0, 1), max_size=3))
    return capacity, blocked, steps, cuts


def run_scenario(link, steps, cuts):
    """Runs the steps, then delivers everything in flight. Every section that
    was not reset before it decoded must have decoded exactly, in order, on
    its stream, and no stream may be left blocked."""
    expected, reset = {}, set()
    stream_id, next_stream_id = None, 0
    for field_list, action, same_stream, flush_after, acknowledge_after in steps:
        reusable = (stream_id is not None and stream_id not in reset and stream_id not in link.blocked
                    and link.decoded.get(stream_id) == expected.get(stream_id))
        if not (same_stream and reusable):
            stream_id, next_stream_id = next_stream_id, next_stream_id + 4
        section = link.encode(stream_id, field_list)
        if action == "prompt":
            link.flush(cuts)
        decoded_before = len(link.decoded.get(stream_id, []))
        if action != "lost":
            link.deliver(stream_id, section)
        if action in ("prompt", "late") or len(link.decoded.get(stream_id, [])) > decoded_before:
            expected.setdefault(stream_id, []).append(field_list)
        if action in ("cancel", "lost"):
            link.cancel(stream_id)
            reset.add(stream_id)
        if flush_after:
            link.flush(cuts)
        if acknowledge_after:
            link.acknowledge(cuts)
    link.flush(cuts)
    link.acknowledge(cuts)
    assert not link.blocked
    assert link.decoded == expected


@settings(max_examples=100, deadline=None)
@given(scenarios())
def test_random_lists_our_encoder_to_peer_decoder(scenario):
    capacity, blocked, steps, cuts = scenario
    link = OursToPeer(capacity, blocked)
    run_scenario(link, steps, cuts)
    # The peer acknowledged or cancelled every section that referenced the
    # table (it cancels reset streams whether or not it saw a section).
    assert link.encoder.unacknowledged_sections == 0


@settings(max_examples=100, deadline=None)
@given(scenarios())
def test_random_lists_peer_encoder_to_our_decoder(scenario):
    capacity, blocked, steps, cuts = scenario
    link = PeerToOurs(capacity, blocked)
    run_scenario(link, steps, cuts)
    assert link.decoder.blocked_streams == 0


# ---- the seam's error surface ----------------------------------------------

def test_peer_faults_raise_with_the_qpack_code_and_reason():
    """A fault in bytes the peer sent is a connection error carrying its
    RFC 9204 §6 code and our reason phrase; the engine then refuses every
    later call the same way."""
    def decoder(blocked=16):
        return _wirl._QpackDecoder(4096, blocked)

    def encoder():
        return _wirl._QpackEncoder(4096, 16, FIELD_SECTION_LIMIT)

    def decode_static(d):
        return d.decode(8, b"\x00\x00\xd1")  # :method GET, static entry 17

    def encode(e):
        return e.encode(8, [(b":method", b"GET")])

    cases = [
        # Indexed field line naming static entry 127 (the table has 99).
        (decoder(), lambda d: d.decode(0, b"\x00\x00\xff\x40"), decode_static,
         "QPACK error 0x200: bad QPACK field section"),
        # Required Insert Count 1 before any insert, with no blocked stream allowed.
        (decoder(blocked=0), lambda d: d.decode(0, b"\x02\x00\x80"), decode_static,
         "QPACK error 0x200: too many blocked QPACK streams"),
        # Set Dynamic Table Capacity 4097, above the 4096 advertised.
        (decoder(), lambda d: d.feed_encoder(b"\x3f\xe2\x1f"), decode_static,
         "QPACK error 0x201: bad QPACK encoder stream"),
        # Section Acknowledgment for stream 4, which has nothing outstanding.
        (encoder(), lambda e: e.feed_decoder(b"\x84"), encode, "QPACK error 0x202: bad QPACK decoder stream"),
    ]
    for engine, fault, later_call, message in cases:
        with pytest.raises(wirl.RemoteProtocolError, match=message):
            fault(engine)
        with pytest.raises(wirl.RemoteProtocolError, match=message):
            later_call(engine)


def test_encoder_refuses_a_section_over_the_peer_limit():
    link = OursToPeer(4096, 16, field_section_limit=100)
    with pytest.raises(wirl.LocalProtocolError, match="SETTINGS_MAX_FIELD_SECTION_SIZE"):
        link.encode(0, [(b"x-long", b"v" * 70)])
    # Refused with nothing written: the encoder carries on, and the peer
    # decodes what it sends next.
    section = link.encode(4, [(b"x-short", b"v" * 20)])
    link.flush()
    link.deliver(4, section)
    link.acknowledge()
    assert link.decoded == {4: [[(b"x-short", b"v" * 20)]]}
    assert link.encoder.insert_count == 1
    assert link.encoder.unacknowledged_sections == 0
