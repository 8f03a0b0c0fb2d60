"""SQL Server Browser (UDP): tells a client the TCP port of a named instance."""

from .protocol import u16


def browser_response(srv, port):
    text = "ServerName;%s;InstanceName;%s;IsClustered;No;Version;%s;tcp;%d;;" % (
        srv.host, srv.instance, srv.version.text, port)
    data = text.encode("ascii", "replace")
    return b"\x05" + u16(len(data)) + data


def browser_answer(srv, port, request):
    """The datagram to send back for a Browser request, or None."""
    if not request or not srv.instance:
        return None
    if request[0] in (0x02, 0x03):
        return browser_response(srv, port)
    if request[0] == 0x04:
        name = request[1:].split(b"\x00")[0].decode("latin-1", "replace")
        if name.lower() == srv.instance.lower():
            return browser_response(srv, port)
    return None


def serve_browser(srv, udp, port):
    while True:
        try:
            request, addr = udp.recvfrom(4096)
        except OSError:
            return
        answer = browser_answer(srv, port, request)
        srv.log({"event": "browser", "request": request[:64].hex(), "answered": answer is not None})
        if answer:
            try:
                udp.sendto(answer, addr)
            except OSError:
                pass
