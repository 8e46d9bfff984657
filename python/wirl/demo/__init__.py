"""A small asyncio HTTP/1.1 server and client built on wirl, runnable as ``python -m wirl``.

Everything that touches sockets or the event loop lives in this package; the
protocol work is done by ``wirl.H1Connection``.

- ``app``: the routes, written against protocol-neutral request and response records;
- ``server``: the listening socket, the per-connection byte channel and the HTTP/1.1 session;
- ``client``: a keep-alive HTTP/1.1 client;
- ``cli``: the ``serve``, ``get`` and ``demo`` commands.
"""
