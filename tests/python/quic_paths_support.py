"""An in-memory network with addresses, for the connection-ID and migration
tests: a client with numbered sockets whose public addresses the test can
change (NAT rebinding), and a server that sees each datagram coming from
the public address of the socket that sent it.

The client names the path of each datagram with the address key it gives
`receive_datagram` and gets back in `data_to_send_with_addresses`: b"via-1"
for the server reached through socket 1, b"via-2" through socket 2 (a new
local address: active migration). The server names the client by its public
address. A datagram the server sends to a public address no socket holds
any more is lost, as it is after a NAT forgets a binding.

Either side can be a wirl H3Connection or a black-box peer wrapped with
`send()` returning (data, address) pairs and `receive(data, address)`.

The network also counts, per public address, what the server received from
it and sent to it, and checks after every datagram the server sends that it
sent no address more than three times what it received from there until
that address is validated (RFC 9000 §8.1, §9.3). Validated is judged from
outside, by the network: a datagram of the server's reached a socket at
that address, and the socket sent from there afterwards, so the peer could
have answered a challenge. A spoofed address never is.
"""


class WirlSide:
    """A wirl H3Connection on the network (times in microseconds)."""

    def __init__(self, connection):
        self.connection = connection

    def send(self, now):
        return [(d.data, d.peer_address) for d in self.connection.data_to_send_with_addresses()]

    def receive(self, data, address, now):
        if not self.connection.is_closed():
            self.connection.receive_datagram(data, int(now * 1e6), address)

    def timer(self):
        deadline = self.connection.next_timeout()
        return None if deadline is None else deadline / 1e6

    def fire(self, now):
        self.connection.handle_timeout(int(now * 1e6))

    def default_address(self):
        return self.connection._endpoint_peer_address()


class Network:
    def __init__(self, client, server, client_addresses=(b"10.0.0.1:5000",)):
        self.client = client
        self.server = server
        # Socket n (from 1) -> its current public address.
        self.sockets = {n + 1: address for n, address in enumerate(client_addresses)}
        self.received_from = {}
        self.sent_to = {}
        self.reached = set()  # public addresses a server datagram was delivered to
        self.validated = set()  # ... from which the client sent afterwards
        self.lost_to_old_bindings = 0
        self.now = 1.0
        # An optional filter(direction, data, address) -> bool: False drops.
        self.keep = None
        self.pending_to_client = []  # the server's datagrams not yet delivered

    def socket_of(self, route):
        if route is None:
            return 1
        assert route.startswith(b"via-"), route
        return int(route[4:])

    def rebind(self, socket, address):
        """The NAT in front of `socket` now shows another public address."""
        self.sockets[socket] = address

    def open_socket(self, socket, address):
        self.sockets[socket] = address

    def close_socket(self, socket):
        del self.sockets[socket]

    def _check_amplification(self):
        for address, sent in self.sent_to.items():
            if address in self.validated:
                continue
            received = self.received_from.get(address, 0)
            assert sent <= 3 * received, (
                f"server sent {sent} bytes to unvalidated {address!r} after receiving {received}")

    def deliver_to_server(self, data, route):
        """Delivers one client datagram sent on `route`; the server's answers
        go out with the next step."""
        socket = self.socket_of(route)
        if socket not in self.sockets:
            return
        if self.keep is not None and not self.keep("client", data, route):
            return
        self.deliver_from_address(data, self.sockets[socket])

    def deliver_from_address(self, data, address):
        """Delivers a datagram to the server as coming from `address`, which
        may be one no socket holds (a spoofed copy)."""
        self.received_from[address] = self.received_from.get(address, 0) + len(data)
        if address in self.reached:
            self.validated.add(address)
        self.server.receive(data, address, self.now)
        self._server_sends()

    def _server_sends(self):
        for data, address in self.server.send(self.now):
            self.sent_to[address] = self.sent_to.get(address, 0) + len(data)
            self._check_amplification()
            self.pending_to_client.append((data, address))

    def _to_client(self, data, address):
        if self.keep is not None and not self.keep("server", data, address):
            return
        for socket, public in self.sockets.items():
            if public == address:
                self.reached.add(address)
                self.client.receive(data, b"via-%d" % socket, self.now)
                return
        self.lost_to_old_bindings += 1

    def step(self):
        """Delivers everything both sides have queued; True if anything moved."""
        self._server_sends()
        moved = bool(self.pending_to_client)
        for data, route in self.client.send(self.now):
            moved = True
            self.deliver_to_server(data, route)
        pending, self.pending_to_client = self.pending_to_client, []
        for data, address in pending:
            self._to_client(data, address)
        return moved

    def run(self, until, step=0.001, limit=50000):
        for _ in range(limit):
            moved = self.step()
            if until():
                return
            if moved:
                self.now += step
                continue
            timers = [t for t in (self.client.timer(), self.server.timer()) if t is not None]
            if not timers:
                raise AssertionError("nothing moves and no timer is armed")
            self.now = max(self.now + step, min(timers))
            for side in (self.client, self.server):
                deadline = side.timer()
                if deadline is not None and deadline <= self.now:
                    side.fire(self.now)
        raise AssertionError("the exchange did not finish")
