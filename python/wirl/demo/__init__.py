"""A small asyncio HTTP/1.1 and HTTP/2 server and client built on wirl, runnable as ``python -m wirl``.

Everything that touches sockets or the event loop lives in this package; the
protocol work is done by ``wirl.H1Connection`` and ``wirl.H2Connection``.

- ``app``: the routes, written against protocol-neutral request and response records;
- ``channel``: one accepted connection as a byte stream;
- ``server``: the listening socket, the protocol choice per connection and the HTTP/1.1 session;
- ``http2_session``: the HTTP/2 session (prior knowledge or h2c upgrade), one task per stream;
- ``client``: a keep-alive HTTP/1.1 client;
- ``http2_client``: an HTTP/2 client multiplexing requests over one connection;
- ``cli``: the ``serve``, ``get`` and ``demo`` commands.
"""
