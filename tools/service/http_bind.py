"""HTTP servers of the stand-in that bind without asking DNS.

http.server's own bind looks up the name of the address it listens on. For
loopback the hosts file answers at once; for an address on a private
network (the service behind the tunnel) the lookup goes to a resolver that
cannot be reached and holds the start for ten seconds."""

import http.server
import socketserver


class NoLookupBind:
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name, self.server_port = str(host), port


class ThreadingHTTPServer(NoLookupBind, http.server.ThreadingHTTPServer):
    pass
