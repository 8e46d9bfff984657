"""The scenario table of loss recovery and congestion control, at the
HTTP/3 level over the simulated network: wirl against itself and against
aioquic as a black-box peer in both roles. Every row fetches bodies from
h3_support's server application and checks them byte for byte, checks
that neither side closed, and bounds the virtual time it took.

Defaults: 15 ms one way, 10 Mbit/s, a 25-datagram bottleneck queue.

  handshake            one handshake and a 1 KB response, no probe needed
  transfer             2, 3 and 5 MB at once, the client's windows a few packets
  longrtt              750 ms one way: the probe timer sends the ClientHello again
  multiplexing         1,999 bodies of 32 bytes within the server's stream limit
  handshakeloss        50 handshakes, 30% loss each way in bursts of up to 3
  handshakecorruption  50 handshakes, 30% of datagrams with a bit flipped
  transferloss         2 MB, 2% loss in bursts; no retransmission storm
  transfercorruption   2 MB, 2% of datagrams damaged
  blackhole            10 MB, the link up 5 s and down 2 s in turn
  reorder              2 MB, 10% of datagrams 20 ms late
  amplificationlimit   nine certificates, the client's datagrams 2 to 7 lost
  keyupdate            the client updates its keys during a 3 MB transfer
  ecn                  1% of ECT(0) datagrams marked CE

Rows that tests/python/test_quic_recovery_scenarios.py already runs between
two wirl connections over raw QUIC streams, with the same conditions, are
not run again here for the wirl pair: longrtt
(test_long_delay_handshake_relies_on_the_probe_timer), handshakeloss and
handshakecorruption (test_fifty_handshakes_through_heavy_loss),
transferloss (test_transfer_through_burst_loss, with the same storm bound),
transfercorruption (test_transfer_through_corruption_reordering_and_duplicates)
and blackhole (test_transfer_across_black_holes).

The figures each row measures are in BENCHMARKS.md (bench/netsim_table.py
prints them).
"""

import pytest

import h3_netsim
from h3_netsim import INITIAL, LINK, RETRY, START, VERSION_NEGOTIATION, goodput, packets
from quic_support import make_certificate_chain

pytest.importorskip("aioquic")

WIRL = ("wirl", "wirl")
WIRL_CLIENT = ("wirl", "aioquic")
WIRL_SERVER = ("aioquic", "wirl")
ALL_PAIRS = [WIRL, WIRL_CLIENT, WIRL_SERVER]
PEER_PAIRS = [WIRL_CLIENT, WIRL_SERVER]


def pair_id(pair):
    return f"{pair[0]}-to-{pair[1]}"


def pairs(*chosen):
    return pytest.mark.parametrize("pair", chosen, ids=pair_id)


@pytest.fixture(scope="module")
def certificates():
    return make_certificate_chain()


def check_transfer_counters(measure):
    """Both sides still open; the server's link carried what it should."""
    session = measure.extra["session"]
    session.check_clean()
    return session.network.ba.stats


@pairs(*ALL_PAIRS)
def test_handshake(pair, certificates, tmp_path):
    measure = h3_netsim.handshake(pair, certificates, tmp_path)
    # Three round trips of 30 ms or so: the handshake, SETTINGS, the
    # exchange; nothing waits for a timer.
    assert measure.seconds < 0.2
    kinds = measure.extra["server_packet_kinds"]
    assert RETRY not in kinds and VERSION_NEGOTIATION not in kinds  # one handshake
    # On a clean path the client's first flight is all it needs: every
    # Initial it sent before the first answer left at the start.
    assert measure.extra["initials_before_answer"]
    assert set(measure.extra["initials_before_answer"]) == {START}


@pairs(*ALL_PAIRS)
def test_transfer_with_small_client_windows(pair, certificates, tmp_path):
    measure = h3_netsim.transfer(pair, certificates, tmp_path)
    check_transfer_counters(measure)
    assert measure.payload == 10_000_000
    assert measure.seconds < 120
    # Windows of a few packets that never grew would allow about one window
    # per round trip (under 1 Mbit/s here); a client's windows grow while it
    # consumes fast, so the link, not the credit, sets the rate.
    assert goodput(measure) >= 0.8 * LINK


@pairs(*PEER_PAIRS)
def test_long_round_trip_handshake_relies_on_the_probe_timer(pair, certificates, tmp_path):
    measure = h3_netsim.longrtt(pair, certificates, tmp_path)
    sent = measure.extra["initials_before_answer"]
    # The first flight at the start, then the ClientHello again, sent by the
    # probe timer (the idle timeout is 60 s) before any answer could come
    # back from the 1.5 s round trip.
    assert sent[0] == START
    assert any(START < time < measure.extra["first_answer"] for time in sent)
    assert measure.extra["first_answer"] >= START + 1.5
    assert measure.seconds < 6


@pairs(*ALL_PAIRS)
def test_multiplexing_within_the_stream_limit(pair, certificates, tmp_path):
    measure = h3_netsim.multiplexing(pair, certificates, tmp_path)
    assert measure.extra["streams"] == h3_netsim.MULTIPLEXED_FILES
    # Requests ran in parallel, as many at once as the server's limit allows
    # (a wirl client takes them all; beyond it, it refuses).
    assert measure.extra["most_open"] == h3_netsim.SERVER_STREAM_LIMIT
    assert measure.seconds < 10


HANDSHAKE_CONDITIONS = [
    pytest.param("handshakeloss", id="loss"),
    pytest.param("handshakecorruption", id="corruption"),
]


@pytest.mark.parametrize("row", HANDSHAKE_CONDITIONS)
@pairs(*PEER_PAIRS)
def test_fifty_handshakes_through_heavy_loss(pair, row, certificates, tmp_path):
    measure = h3_netsim.ROWS[row](pair, certificates, tmp_path)
    outcomes = measure.extra["outcomes"]
    assert measure.extra["struck"] > 40  # the condition hit nearly every handshake
    failed = [outcome for outcome in outcomes if outcome.seconds is None]
    if pair == WIRL_CLIENT and failed:
        # aioquic as a server abandons a handshake that is not complete 10 s
        # after it began ("Handshake timeout"), whatever its peer does; with
        # about 46% of datagrams lost, a few of the 50 handshakes need longer
        # (RFC 9002 timers: a 333 ms initial RTT and a doubling backoff). The
        # wirl client is never the one to give up.
        for outcome in failed:
            assert outcome.server_end is not None and outcome.server_end[1] == "Handshake timeout", outcome
            assert outcome.client_end is None, outcome
        assert len(failed) <= 5, failed
        pytest.xfail(f"aioquic's server gave up {len(failed)} of 50 handshakes at its 10 s handshake limit")
    if pair == WIRL_SERVER and failed:
        # aioquic as a client closes at its 60 s idle timeout when the
        # datagrams carrying its request are lost again and again while its
        # probe timer doubles: with about 46% of datagrams lost, about one
        # handshake in 40 ends so (5 of seeds 100 to 299; which ones depends
        # on every datagram either side sends, as both links draw from one
        # generator). The wirl server never closes with an error: it is
        # still open, or closed silently at the same idle timeout after
        # hearing nothing more.
        for outcome in failed:
            assert outcome.client_end is not None and outcome.client_end[1] == "Idle timeout", outcome
            assert outcome.server_end in (None, (None, None)), outcome
        assert len(failed) <= 3, failed
        pytest.xfail(f"aioquic's client gave up {len(failed)} of 50 handshakes at its idle timeout")
    assert failed == []
    assert all(outcome.seconds < 120 for outcome in outcomes)


@pairs(*PEER_PAIRS)
def test_transfer_through_burst_loss_without_a_retransmission_storm(pair, certificates, tmp_path):
    measure = h3_netsim.ROWS["transferloss"](pair, certificates, tmp_path)
    down = check_transfer_counters(measure)
    assert down["dropped"] > 0
    if pair[1] == "wirl":
        # What the wirl server sent stays within 1.3 times the body plus what
        # the link lost.
        assert down["bytes"] < 1.3 * measure.payload + down["lost_bytes"]
    assert measure.seconds < 30


@pairs(*PEER_PAIRS)
def test_transfer_through_corruption(pair, certificates, tmp_path):
    measure = h3_netsim.ROWS["transfercorruption"](pair, certificates, tmp_path)
    down = check_transfer_counters(measure)
    assert down["corrupted"] > 0
    assert measure.seconds < 30


@pairs(*PEER_PAIRS)
def test_transfer_across_black_holes(pair, certificates, tmp_path):
    measure = h3_netsim.ROWS["blackhole"](pair, certificates, tmp_path)
    down = check_transfer_counters(measure)  # no spurious close through 2 s of silence
    # 10 MB at 10 Mbit/s from t=1 s spans the first dark period (5 s to 7 s).
    assert START + measure.seconds > 7.0
    assert down["dropped"] > 0
    assert measure.seconds < 40


@pairs(*ALL_PAIRS)
def test_transfer_through_reordering(pair, certificates, tmp_path):
    measure = h3_netsim.ROWS["reorder"](pair, certificates, tmp_path)
    down = check_transfer_counters(measure)
    # No collapse: late datagrams are declared lost (three later ones were
    # acknowledged first) and sent again, but the copies stay a fraction of
    # the body and the rate stays well above zero. Both stacks fall to about
    # a tenth of the link here: each reordering halves the window, and
    # neither undoes a loss that proves spurious.
    assert down["bytes"] < 1.3 * measure.payload
    assert goodput(measure) > 0.05 * LINK
    assert measure.seconds < 60


@pytest.fixture(scope="module")
def nine_certificates():
    return make_certificate_chain(intermediates=7)


@pairs(*ALL_PAIRS)
def test_amplification_limit_with_a_long_certificate_chain(pair, nine_certificates, tmp_path):
    assert len(nine_certificates.chain_der) == 9
    measure = h3_netsim.amplificationlimit(pair, nine_certificates, tmp_path)
    # The chain alone is more than three times the client's first datagram,
    # so the limit binds: the server stops, and goes on once the client's
    # later datagrams arrive (RFC 9000 §8.1).
    assert measure.extra["chain_bytes"] > 3 * 1200
    assert measure.extra["client_dropped"] == 6
    assert measure.extra["worst_ratio"] <= 3.0
    assert measure.seconds < 10


@pairs(*ALL_PAIRS)
def test_key_update_during_a_transfer(pair, certificates, tmp_path):
    measure = h3_netsim.keyupdate(pair, certificates, tmp_path)
    assert len(measure.extra["updated_at"]) == 1
    phases = measure.extra["phases"]
    if pair == WIRL:
        # wirl writes no key log, so the key phase bit of a wirl pair stays
        # unreadable; the update's effect on the wire is read in the pairs
        # with aioquic, where wirl is the side that updates (its client) and
        # the side that follows (its server).
        assert phases is None
    else:
        assert phases == {"client": [0, 1], "server": [0, 1]}
    assert measure.seconds < 10


@pairs(*ALL_PAIRS)
def test_congestion_marks(pair, certificates, tmp_path):
    measure = h3_netsim.ecn(pair, certificates, tmp_path)
    codepoints = measure.extra["codepoints"]
    assert measure.seconds < 30
    if pair == WIRL:
        # The marks arrive and are echoed: marking stays on, and each CE
        # report halves the window, so the same transfer without marks is
        # much faster.
        assert measure.extra["down"]["ce_marked"] > 0
        assert codepoints == {"client": 2, "server": 2}
        unmarked = h3_netsim.ecn(pair, certificates, tmp_path, ce=0.0)
        assert measure.seconds > 1.5 * unmarked.seconds
    else:
        # aioquic reports no ECN counts: wirl's validation fails and it
        # stops marking (RFC 9000 §13.4.2); the transfer is unharmed.
        wirl_role = "client" if pair[0] == "wirl" else "server"
        assert codepoints[wirl_role] == 0
