"""HTTP/3 interop, datagram to datagram in memory on a virtual clock, with
aioquic and qh3 as black-box peers on the other side of wirl in both roles.

Every test tells one story for each (client, server) pair through the
stack-neutral endpoints of h3_support, wirl against itself included:
SETTINGS both ways, more requests than the server takes at once, flow-control
credit held and handed back, bodies of 0 bytes, 1 byte and 3 MB both ways,
100 concurrent requests, trailers, an interim 103, resets from either side,
GOAWAY, and against qh3 (which advertises a QPACK dynamic table and blocked
streams) header-heavy runs that make both dynamic tables work. Each side's
sending is compared with the other side's receiving: every byte arrives once
and in order, and no event arrives out of place.

The pairs named "harness:..." join the two peers without wirl. They add no
coverage of wirl; they show that the harness and the server application
tell the same story on two independent stacks, so that a failure of a wirl
pair points at wirl.
"""

import hashlib

import pytest

from h3_support import (
    H3_INTERNAL_ERROR,
    H3_REQUEST_CANCELLED,
    H3_REQUEST_REJECTED,
    SETTINGS_MAX_FIELD_SECTION_SIZE,
    SETTINGS_QPACK_BLOCKED_STREAMS,
    SETTINGS_QPACK_MAX_TABLE_CAPACITY,
    Pair,
    Unsupported,
    make_endpoint,
    pattern,
    serve,
    wirl_has_http3_layer,
)
from quic_support import make_certificate_chain

pytest.importorskip("aioquic")

WIRL_PEER_PAIRS = [("wirl", "aioquic"), ("aioquic", "wirl"), ("wirl", "qh3"), ("qh3", "wirl")]
WIRL_PAIRS = WIRL_PEER_PAIRS + [("wirl", "wirl")]
HARNESS_PAIRS = [("aioquic", "qh3"), ("qh3", "aioquic")]
ALL_PAIRS = WIRL_PAIRS + HARNESS_PAIRS
QH3_PAIRS = [("wirl", "qh3"), ("qh3", "wirl"), ("aioquic", "qh3")]

BIG = 3_000_000


def pair_id(pair):
    client, server = pair
    prefix = "" if "wirl" in pair else "harness:"
    return f"{prefix}{client}-to-{server}"


def pair_params(pairs):
    return [pytest.param(pair, id=pair_id(pair)) for pair in pairs]


@pytest.fixture(scope="module")
def certificates():
    return make_certificate_chain()


def build_pair(stacks, certificates, tmp_path, wirl_transport=None, loss=None):
    if "wirl" in stacks and not wirl_has_http3_layer():
        pytest.skip("wirl's H3Connection has no HTTP/3 request layer yet")
    if "qh3" in stacks:
        pytest.importorskip("qh3")
    client_stack, server_stack = stacks
    pair = Pair(make_endpoint(client_stack, True, certificates, tmp_path, wirl_transport=wirl_transport),
                make_endpoint(server_stack, False, certificates, tmp_path, app=serve, wirl_transport=wirl_transport))
    if loss is not None:
        pair.lose(*loss)
    pair.handshake()
    return pair


@pytest.fixture
def pair(request, certificates, tmp_path):
    return build_pair(request.param, certificates, tmp_path)


def finish(pair, stream_ids):
    pair.run(pair.exchange_done(stream_ids))
    for stream_id in stream_ids:
        pair.check_exchange(stream_id)
    pair.check_clean()


# -- SETTINGS and stream limits -------------------------------------------------------


@pytest.mark.parametrize("pair", pair_params(WIRL_PEER_PAIRS), indirect=True)
def test_settings_reach_each_side(pair):
    ours, peer = (pair.client, pair.server) if pair.client.stack == "wirl" else (pair.server, pair.client)
    # Our Settings event lists the peer's pairs as it sent them (reserved
    # and unknown identifiers included), and peer_settings() keeps the three
    # we act on.
    sent = peer.sent_settings()
    assert len(ours.settings_events) == 1
    assert dict(ours.settings_events[0]) == sent and len(ours.settings_events[0]) == len(sent)
    for identifier in (SETTINGS_QPACK_MAX_TABLE_CAPACITY, SETTINGS_QPACK_BLOCKED_STREAMS,
                       SETTINGS_MAX_FIELD_SECTION_SIZE):
        if identifier in sent:
            assert ours.peer_settings()[identifier] == sent[identifier]
    # The peer read ours: a 4096-byte table, 16 blocked streams, 64 KiB
    # field sections.
    assert peer.peer_settings() == {SETTINGS_QPACK_MAX_TABLE_CAPACITY: 4096, SETTINGS_QPACK_BLOCKED_STREAMS: 16,
                                    SETTINGS_MAX_FIELD_SECTION_SIZE: 65536}


@pytest.mark.parametrize("stacks", pair_params(WIRL_PAIRS))
def test_more_requests_than_the_server_takes_at_once(stacks, certificates, tmp_path):
    # wirl with its role defaults: a wirl server takes 8 requests at a time,
    # the peers 100 (qh3) or 128 (aioquic). 150 requests go out as the
    # server's MAX_STREAMS allows: aioquic's client queues them itself, the
    # others refuse a request beyond the limit and it is sent again later.
    pair = build_pair(stacks, certificates, tmp_path, wirl_transport={"max_idle_timeout": 60_000})
    client = pair.client
    waiting = list(range(150))
    sent = []
    refusals = 0
    while waiting:
        progress = len(waiting)
        while waiting:
            try:
                sent.append(client.request(b"POST", b"/echo", body=pattern(waiting[0], 300 + waiting[0])))
            except client.stream_limit_refusal:
                refusals += 1
                break
            waiting.pop(0)
        if len(waiting) == progress:
            pair.run()  # nothing went out: wait for the server's MAX_STREAMS
            assert refusals < 1000, "the client never got more streams"
        pair.run(pair.exchange_done(sent))
    finish(pair, sent)
    assert sorted(sent) == [4 * index for index in range(150)]
    if client.stack == "wirl":
        assert refusals > 0  # every server here takes fewer than 150 at once


# (id, receiver, target, request body bytes)
CREDIT_CASES = [
    ("download", "client", b"/bytes/1500000", 0),
    ("upload", "server", b"/echo", 1_500_000),
]
CREDIT_WINDOW = 50_000


@pytest.mark.parametrize("stacks, receiver, target, upload", [
    pytest.param(stacks, *case[1:], id=f"{case[0]}-{pair_id(stacks)}")
    for case in CREDIT_CASES for stacks in WIRL_PAIRS
    if stacks[0 if case[1] == "client" else 1] == "wirl"  # only wirl leaves the credit to the application
])
def test_a_receiver_holding_credit_stalls_the_sender(stacks, receiver, target, upload, certificates, tmp_path):
    # DATA bytes go back to flow control only through consume_data: while
    # the wirl receiver holds them the sender stops at the stream window,
    # and it finishes once they are handed back.
    transport = {"max_idle_timeout": 60_000, "initial_max_streams_bidi": 16, "initial_max_data": 2 * CREDIT_WINDOW,
                 "initial_max_stream_data_bidi_local": CREDIT_WINDOW,
                 "initial_max_stream_data_bidi_remote": CREDIT_WINDOW}
    pair = build_pair(stacks, certificates, tmp_path, wirl_transport=transport)
    holder = pair.client if receiver == "client" else pair.server
    holder.hold_credit = True
    stream_id = pair.client.request(b"POST" if upload else b"GET", target, body=pattern(5, upload))
    pair.run()
    received = len(holder.messages[stream_id].body)
    assert 0 < received <= CREDIT_WINDOW
    pair.run()  # still nothing more: the window only opens through consume_data
    assert len(holder.messages[stream_id].body) == received
    holder.hold_credit = False
    holder.release_credit(stream_id)
    finish(pair, [stream_id])


# -- bodies -----------------------------------------------------------------------------


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
@pytest.mark.parametrize("method", [b"GET", b"POST"])
@pytest.mark.parametrize("size", [0, 1, BIG])
def test_bodies_arrive_whole_and_in_order(pair, method, size):
    # GET downloads `size` bytes; POST uploads them (with content-length) and
    # gets them echoed back, so both directions carry the body.
    if method == b"GET":
        stream_id = pair.client.request(method, b"/bytes/%d" % size)
    else:
        stream_id = pair.client.request(method, b"/echo", [(b"content-length", b"%d" % size)],
                                        pattern(7, size))
    finish(pair, [stream_id])
    response = pair.client.messages[stream_id]
    assert len(response.body) == size
    assert response.head.fields[:3] == [(b"x-method", method), (b"x-path", pair.client.sent[stream_id].head.path),
                                        (b"x-request-bytes", b"%d" % (size if method == b"POST" else 0))]


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
def test_hundred_concurrent_requests(pair):
    # The server holds every answer until all 100 requests are in, so 100
    # streams are open at once; it then answers in reverse order.
    pair.server.app = None
    stream_ids = [pair.client.request(b"POST", b"/echo", [(b"x-index", b"%d" % index)], pattern(index, 1000 + index))
                  for index in range(100)]
    assert len(set(stream_ids)) == 100
    pair.run(lambda: all(pair.server.messages[stream_id].ended for stream_id in stream_ids))
    for stream_id in reversed(stream_ids):
        serve(pair.server, stream_id, pair.server.messages[stream_id])
    finish(pair, stream_ids)


# (loss rate, seed) for the lossy path: each seed is one reproducible pattern.
LOSS_CASES = [(0.05, 7), (0.10, 2), (0.10, 5)]


@pytest.mark.parametrize("stacks", pair_params(WIRL_PAIRS))
@pytest.mark.parametrize("rate, seed", LOSS_CASES, ids=[f"{rate:.0%}-seed{seed}" for rate, seed in LOSS_CASES])
def test_bodies_survive_a_lossy_path(stacks, rate, seed, certificates, tmp_path):
    # Datagrams lost at random in both directions from the first one on:
    # every lost piece of the handshake, the heads, the bodies and the QPACK
    # and control streams is sent again, and both bodies still arrive whole
    # and in order.
    pair = build_pair(stacks, certificates, tmp_path, loss=(rate, seed))
    stream_ids = [pair.client.request(b"POST", b"/echo?trailers", body=pattern(9, 300_000), trailers=[(b"x-n", b"1")]),
                  pair.client.request(b"GET", b"/bytes/300000")]
    finish(pair, stream_ids)
    assert pair.lost["up"] > 0 and pair.lost["down"] > 0


# -- trailers and interim responses --------------------------------------------------

# (id, request body bytes, request trailers, response trailers)
TRAILER_CASES = [
    ("both-ways-with-bodies", 20_000, [(b"x-checksum", b"abc123"), (b"x-count", b"2")], True),
    ("both-ways-without-bodies", 0, [(b"x-only", b"trailers")], True),
    ("request-only", 1, [(b"x-request-trailer", b"1")], False),
    ("response-only", 5_000, None, True),
]


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
@pytest.mark.parametrize("size, request_trailers, response_trailers", [case[1:] for case in TRAILER_CASES],
                         ids=[case[0] for case in TRAILER_CASES])
def test_trailers(pair, size, request_trailers, response_trailers):
    target = b"/echo?trailers" if response_trailers else b"/echo"
    stream_id = pair.client.request(b"POST", target, body=pattern(3, size), trailers=request_trailers)
    finish(pair, [stream_id])
    server_saw = pair.server.messages[stream_id]
    assert server_saw.trailers == request_trailers
    response = pair.client.messages[stream_id]
    if response_trailers:
        assert dict(response.trailers)[b"x-trailer-echo"] == b"; ".join(b"%s=%s" % field
                                                                         for field in request_trailers or ())
    else:
        assert response.trailers is None


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
@pytest.mark.parametrize("method, target, body", [
    (b"GET", b"/bytes/0?hints", b""),
    (b"GET", b"/bytes/70000?hints", b""),
    (b"POST", b"/echo?hints&trailers", b"early hints then a body and trailers"),
])
def test_interim_103_before_the_final_response(pair, method, target, body):
    stream_id = pair.client.request(method, target, body=body)
    finish(pair, [stream_id])
    response = pair.client.messages[stream_id]
    assert [head.status for head in response.interim] == [103]
    assert response.interim[0].fields == [(b"link", b"</style.css>; rel=preload; as=style")]
    assert response.head.status == 200


# -- resets -----------------------------------------------------------------------------


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
def test_client_cancels_a_download(pair):
    client, server = pair.client, pair.server
    # A client that stops a response it has asked for whole sends only
    # STOP_SENDING (its own direction has ended): qh3's does.
    stream_id = client.request(b"GET", b"/bytes/%d" % BIG)
    pair.run(lambda: len(client.messages[stream_id].body) >= 100_000)
    client.cancel(stream_id)
    pair.run()
    received = client.messages[stream_id]
    # Nothing reaches the application after it gave the stream up, what came
    # before is an intact prefix, and the server stopped sending.
    assert len(received.body) == client.body_at_cancel[stream_id] < BIG
    assert bytes(received.body) == pattern(stream_id, BIG)[:len(received.body)]
    assert not received.ended
    assert server.queued(stream_id) == 0
    # The abandoned bytes were returned to connection flow control: a
    # second large download on the same connection completes.
    follow_up = client.request(b"GET", b"/bytes/1500000")
    finish(pair, [follow_up])


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
def test_client_cancels_an_upload(pair):
    # The upload is still going on (its end not yet written) when the client
    # gives up: the server's application sees the reset with the client's
    # code after the bytes that made it.
    client, server = pair.client, pair.server
    stream_id = client.request(b"POST", b"/echo", body=pattern(11, 200_000), end=False)
    pair.run(lambda: len(server.messages[stream_id].body) == 200_000)
    client.cancel(stream_id)
    pair.run(lambda: server.messages[stream_id].finished)
    uploaded = server.messages[stream_id]
    assert uploaded.reset == H3_REQUEST_CANCELLED
    assert not uploaded.ended and stream_id not in server.answered
    assert bytes(uploaded.body) == pattern(11, 200_000)
    follow_up = client.request(b"POST", b"/echo", body=pattern(12, 1_000_000))
    finish(pair, [follow_up])


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
@pytest.mark.parametrize("when, code", [("before-the-head", H3_REQUEST_REJECTED), ("mid-body", H3_INTERNAL_ERROR)])
def test_server_resets_a_stream(pair, when, code):
    client, server = pair.client, pair.server
    if when == "before-the-head":
        server.app = None
        stream_id = client.request(b"GET", b"/bytes/10")
        pair.run(lambda: server.messages[stream_id].ended)
    else:
        stream_id = client.request(b"GET", b"/open/50000")
        pair.run(lambda: len(client.messages[stream_id].body) >= 50_000)
    server.cancel(stream_id, code)
    pair.run(lambda: client.messages[stream_id].finished)
    received = client.messages[stream_id]
    assert received.reset == code
    assert not received.ended
    if when == "before-the-head":
        assert received.head is None and received.body == b""
    else:
        assert received.head.status == 200
        assert bytes(received.body) == pattern(stream_id, 50_000)
    server.app = serve
    follow_up = client.request(b"GET", b"/bytes/1000")
    finish(pair, [follow_up])


# -- GOAWAY -----------------------------------------------------------------------------


@pytest.mark.parametrize("pair", pair_params(ALL_PAIRS), indirect=True)
def test_goaway_from_the_server(pair):
    client, server = pair.client, pair.server
    server.app = None
    accepted = [client.request(b"GET", b"/bytes/%d" % (100 * index)) for index in range(1, 4)]
    pair.run(lambda: all(server.messages[stream_id].ended for stream_id in accepted))
    try:
        server.goaway()
    except Unsupported as reason:
        pytest.skip(str(reason))
    # A request already on its way when GOAWAY leaves is refused by the
    # server with H3_REQUEST_REJECTED, unprocessed (RFC 9114 §5.2).
    late = client.request(b"GET", b"/bytes/10")
    pair.run(lambda: client.goaways and client.messages[late].finished)
    assert client.goaways == [late]
    assert client.messages[late].reset == H3_REQUEST_REJECTED
    assert client.messages[late].head is None
    assert server.messages[late].head is None
    # The requests accepted before it are still answered.
    for stream_id in accepted:
        serve(server, stream_id, server.messages[stream_id])
    finish(pair, accepted)
    refusal = client.refusal_after_goaway()
    if refusal is not None:
        with pytest.raises(refusal):
            client.request(b"GET", b"/too-late")


# -- QPACK dynamic tables ---------------------------------------------------------------


def header_fields(index):
    # Repeated fields (the same on every request), fields that change now
    # and then (the cookie every tenth request), and fields that change
    # every time (the request id).
    cookie = b"session=" + b"".join(hashlib.sha256(b"%d:%d" % (index // 10, part)).hexdigest().encode()
                                    for part in range(10))
    return [
        (b"user-agent", b"wirl-interop/1.0 (a header-heavy story)"),
        (b"accept", b"application/json"),
        (b"cookie", cookie),
        (b"x-tenant", b"tenant-%d" % (index % 3)),
        (b"x-request-id", b"%08d" % index),
    ]


def header_run(pair, first, count, batch):
    """Sends requests `first`..`first + count - 1` with header_fields, `batch`
    at a time (the next batch once the last is answered), checks every
    exchange, and returns {direction: wire bytes / field bytes}: how much of
    the fields' own size crossed the wire, QUIC and HTTP/3 framing
    included."""
    client, server = pair.client, pair.server
    before = dict(pair.sent_bytes)
    raw = {"up": 0, "down": 0}
    for start in range(first, first + count, batch):
        stream_ids = [client.request(b"GET", b"/headers", header_fields(index)) for index in range(start, start + batch)]
        finish(pair, stream_ids)
        for stream_id in stream_ids:
            raw["up"] += sum(len(name) + len(value) for name, value in server.messages[stream_id].head.fields)
            raw["down"] += sum(len(name) + len(value) for name, value in client.messages[stream_id].head.fields)
    return {direction: (pair.sent_bytes[direction] - before[direction]) / raw[direction] for direction in raw}


# Field lines that refer to the dynamic table instead of carrying the cookie
# each time keep the wire well below the fields' own size; a static-only
# encoding sends at least the Huffman-coded cookie (over 75% of the fields
# with the framing, measured). The direction into aioquic's decoder, which
# advertises no table, cannot use one.
DYNAMIC_TABLE_RATIO = 0.5


def table_directions(pair):
    return [(direction, decoder) for direction, decoder in (("up", pair.server), ("down", pair.client))
            if decoder.stack != "aioquic"]


@pytest.mark.parametrize("pair", pair_params(QH3_PAIRS), indirect=True)
def test_header_heavy_exchange_uses_both_dynamic_tables(pair):
    # Each side sees the other's dynamic table and blocked-stream allowance.
    for endpoint, peer in ((pair.client, pair.server), (pair.server, pair.client)):
        settings = endpoint.peer_settings()
        if peer.stack != "aioquic":  # aioquic advertises no dynamic table
            assert settings[SETTINGS_QPACK_MAX_TABLE_CAPACITY] > 0
            assert settings[SETTINGS_QPACK_BLOCKED_STREAMS] > 0
    # One request at a time: every section is acknowledged before the next,
    # so each encoder can insert and refer freely.
    ratios = header_run(pair, 0, 20, batch=1)
    for direction, decoder in table_directions(pair):
        assert ratios[direction] < DYNAMIC_TABLE_RATIO, (direction, ratios)
    # Twenty at a time: sections that refer to inserts not yet received
    # block at the decoder, and encoders meet the blocked-stream limit.
    header_run(pair, 20, 100, batch=20)


@pytest.mark.parametrize("pair", pair_params(QH3_PAIRS), indirect=True)
def test_dynamic_table_keeps_working_once_full(request, pair):
    # Sixty requests fill a 4096-byte table several times over (every one
    # inserts its request id, every tenth a new cookie); the next thirty
    # must still be encoded against the table, which needs evictions.
    if "wirl" in (pair.client.stack, pair.server.stack):
        request.applymarker(pytest.mark.xfail(strict=True, reason=(
            "wirl's QPACK encoder never evicts for a section that refers to an existing entry, so once its table "
            "is full every section that also needs an insert (here: each new request id) is encoded statically")))
    header_run(pair, 0, 60, batch=1)
    ratios = header_run(pair, 60, 30, batch=1)
    for direction, decoder in table_directions(pair):
        assert ratios[direction] < DYNAMIC_TABLE_RATIO, (direction, ratios)
