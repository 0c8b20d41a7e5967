"""One request over TLS with pymodbus's TLS client: read or write one
holding register of unit 1. Prints "ok [VALUE]", "exception CODE",
"no answer" or "no connection". "hold ADDR FILE" reads, waits for FILE to appear (10 s at
most) and reads again on the same connection.

Two things of this pymodbus's TLS client are worked around: its own TLS
framer sends bare PDUs, so the socket framer carries the MBAP header the
listener expects; and its receive waits in select() for bytes the TLS
layer has already decrypted, so reads go to the TLS socket directly."""
import os
import socket
import sys
import time

from pymodbus.client import ModbusTlsClient
from pymodbus.transaction import ModbusSocketFramer


class Client(ModbusTlsClient):
    def recv(self, size):
        self.socket.settimeout(self.params.timeout)
        data = b""
        try:
            while len(data) < (size or 1):
                chunk = self.socket.recv((size or 4096) - len(data))
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, OSError):
            pass
        return data


port, cert, key, op, addr = sys.argv[1:6]
client = Client("127.0.0.1", port=int(port), framer=ModbusSocketFramer,
                certfile=cert, keyfile=key, timeout=3, retries=0)
if not client.connect():
    print("no connection")
    sys.exit(2)


def once():
    try:
        if op == "write":
            r = client.write_register(int(addr), int(sys.argv[6]), slave=1)
        else:
            r = client.read_holding_registers(int(addr), 1, slave=1)
    except Exception as e:  # the connection closed under the request
        print("no connection", e)
        sys.exit(2)
    if r.isError() and not hasattr(r, "exception_code"):
        print("no answer", flush=True)  # under TLS 1.3 a refused certificate ends the connection here
    elif r.isError():
        print("exception", r.exception_code, flush=True)
    else:
        print("ok", *getattr(r, "registers", []), flush=True)


once()
if op == "hold":
    end = time.monotonic() + 10
    while not os.path.exists(sys.argv[6]) and time.monotonic() < end:
        time.sleep(0.02)
    once()
client.close()
