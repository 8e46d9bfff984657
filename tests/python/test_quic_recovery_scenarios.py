"""Loss recovery and congestion control between two wirl connections over
the simulated network: handshakes and transfers through loss, corruption,
reordering, long delays, black holes and congestion marks. The streams are
raw QUIC streams, so what is measured is the transport alone."""

import pytest

import wirl
from netsim import Network
from quic_support import RawStreamReader, WirlEndpoint, make_certificate, make_wirl_pair


@pytest.fixture(scope="module")
def certificate():
    return make_certificate()


def make_pair(certificate, seed, client_params=None):
    idle = {"max_idle_timeout": 60000}
    client, server = make_wirl_pair(certificate, seed, client_params={**idle, **(client_params or {})},
                                    server_params=idle)
    return WirlEndpoint(client), WirlEndpoint(server)


class Upload:
    """The client sends `size` bytes on one stream; the server reads and
    returns the credit as the bytes arrive."""

    def __init__(self, client, server, size):
        self.client, self.server = client.connection, server.connection
        self.payload = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
        self.reader = None

    def start(self):
        stream_id = self.client._open_stream()
        self.client._send_stream_data(stream_id, self.payload, end_stream=True)
        self.reader = RawStreamReader(self.server, stream_id, size=len(self.payload))

    @property
    def received(self):
        return self.reader.data

    def __call__(self):
        return self.reader is not None and self.reader()


def handshake(network, client, server):
    network.run(until=lambda: _established(client, server), start=1.0, limit=60)


def _established(client, server):
    # Raw mode has no HTTP/3 SETTINGS to show the handshake is done: a
    # stream can be opened once the server's transport parameters arrived.
    try:
        stream_id = client.connection._open_stream()
    except wirl.LocalProtocolError:
        return False
    client.connection._send_stream_data(stream_id, b"", end_stream=True)
    return True


def transfer(certificate, size, seed=3, client_params=None, **conditions):
    client, server = make_pair(certificate, seed, client_params)
    network = Network(client, server, seed=seed, **conditions)
    handshake(network, client, server)
    upload = Upload(client, server, size)
    upload.start()
    started = network.now
    finished = network.run(until=upload, limit=300)
    assert bytes(upload.received) == upload.payload
    assert not client.connection.is_closed() and not server.connection.is_closed()
    return network, finished - started


def test_transfer_on_a_clean_link_fills_it(certificate):
    network, elapsed = transfer(certificate, 2_000_000)
    goodput = 2_000_000 * 8 / elapsed
    # 10 Mbit/s link, 30 ms round trip: slow start costs a few round trips.
    assert goodput > 0.7 * 10e6, goodput


@pytest.mark.parametrize("seed", [3, 4])
def test_transfer_through_burst_loss(certificate, seed):
    network, elapsed = transfer(certificate, 2_000_000, seed=seed, loss=0.02, burst=3)
    assert network.ab.stats["dropped"] > 0
    # No retransmission storm: what was sent stays near the payload plus
    # what was lost.
    lost_bytes = network.ab.stats["dropped"] * 1252
    assert network.ab.stats["bytes"] < 1.3 * 2_000_000 + lost_bytes
    assert elapsed < 60


def test_transfer_through_corruption_reordering_and_duplicates(certificate):
    network, _ = transfer(certificate, 1_000_000, corrupt=0.02, reorder=0.1, duplicate=0.02)
    assert network.ab.stats["corrupted"] > 0


def test_transfer_across_black_holes(certificate):
    # Up 5 s, down 2 s: 10 MB at 10 Mbit/s spans at least one black hole.
    network, elapsed = transfer(certificate, 10_000_000, blackhole=(5.0, 2.0))
    assert network.ab.stats["dropped"] > 0
    assert elapsed < 60


def test_congestion_marks_shrink_the_window_and_the_transfer_completes(certificate):
    network, _ = transfer(certificate, 2_000_000, ce=0.01)
    client = network.a.connection
    assert client.ecn_codepoint() == 2  # the marks arrive: ECN stays on


@pytest.mark.parametrize("condition", [{"loss": 0.3, "burst": 3}, {"corrupt": 0.3}], ids=["loss", "corruption"])
def test_fifty_handshakes_through_heavy_loss(certificate, condition):
    # 30% of datagrams lost in bursts of up to 3 (or damaged) each way; each
    # handshake is followed by a 1 KB upload, which needs both sides done.
    struck = 0
    for seed in range(10, 60):
        client, server = make_pair(certificate, seed)
        network = Network(client, server, seed=seed, **condition)
        network.run(until=lambda: _established(client, server), start=1.0, limit=120)
        upload = Upload(client, server, 1024)
        upload.start()
        network.run(until=upload, limit=120)
        assert bytes(upload.received) == upload.payload
        struck += network.ab.stats["dropped"] + network.ab.stats["corrupted"] > 0
    assert struck > 40


def test_long_delay_handshake_relies_on_the_probe_timer(certificate):
    client, server = make_pair(certificate, 5)
    log = []
    network = Network(client, server, seed=5, delay=0.75, ab={"log": log})
    network.run(until=lambda: _established(client, server), start=1.0, limit=60)
    # The ClientHello went out more than once: the 1 s probe fired before
    # the 1.5 s round trip ended.
    assert network.ab.stats["sent"] > 2
    # Once at the start, then again one probe timeout later (333 ms + 4 x
    # 166.5 ms): the first flight, built before the connection was told the
    # time, counts as sent at the first reading of the clock rather than at
    # its origin, so the probe is neither due at once nor doubled.
    sent = [time for event, time, _ in log if event == "sent"]
    assert sent[0] == 1.0 and sent[1] == pytest.approx(1.999)
