"""Side-by-side benchmarks of wirl against its peers, run by ``bench/run.py``.

Every workload is measured for wirl and for each peer in the same process,
interleaved round by round, and reported as median per-operation times and
the ratio peer time / wirl time. The peers are black boxes used only through
their public APIs.

- ``harness``: variants, interleaved rounds, calibration, medians and ratios;
- ``http1``: HTTP/1.1 workloads (server parse, pipelining, response writing, client body);
- ``http2``: HPACK stories and HTTP/2 workloads (skipped when wirl is built without HTTP/2);
- ``h2_frames``: the few HTTP/2 frame layouts the workloads pre-build as client bytes;
- ``hpack_stories``: loading the HPACK conformance stories;
- ``loopback`` and ``loopback_server``: the demo server under ``wrk`` on loopback;
- ``peer_sessions``: the demo server's session loop rebuilt on h11 and on httptools;
- ``cxx_micro``: building and running the C++ micro-benchmarks;
- ``report``: the table and the JSON file.
"""
