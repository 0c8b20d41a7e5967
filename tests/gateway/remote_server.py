"""Modbus TCP devices for the network-line tests, listening on 127.0.0.1 at
the port given.

  remote_server.py PORT pymodbus IDS   pymodbus's TCP server for slave ids IDS
                                       (values as route_server.py holds them)
  remote_server.py PORT MODE           a device of our own that reads MBAP frames
                                       and, by MODE:
      wrongtid    answers every read with the transaction id plus one
      silent      accepts and never answers
      closeafter  answers one request, then closes the connection
  Holding register i of unit u reads 100 * u + i here as well.
Prints READY once it listens."""
import socket
import struct
import sys


def holding(unit, first, count):
    return [(100 * unit + first + i) & 0xFFFF for i in range(count)]


def answer(tid, unit, pdu):
    if pdu[0] != 3 or len(pdu) < 5:
        body = bytes([pdu[0] | 0x80, 1])
    else:
        first, count = struct.unpack(">HH", pdu[1:5])
        regs = holding(unit, first, count)
        body = bytes([3, 2 * count]) + struct.pack(">%dH" % count, *regs)
    return struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body


def recv_frame(conn):
    head = b""
    while len(head) < 7:
        got = conn.recv(7 - len(head))
        if not got:
            return None
        head += got
    tid, _, length, unit = struct.unpack(">HHHB", head)
    pdu = b""
    while len(pdu) < length - 1:
        got = conn.recv(length - 1 - len(pdu))
        if not got:
            return None
        pdu += got
    return tid, unit, pdu


def own(port, mode):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    print("READY", flush=True)
    while True:
        conn, _ = s.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                f = recv_frame(conn)
                if f is None:
                    break
                tid, unit, pdu = f
                if mode == "silent":
                    continue
                conn.sendall(answer((tid + 1) & 0xFFFF if mode == "wrongtid" else tid, unit, pdu))
                if mode == "closeafter":
                    break
        except OSError:
            pass
        conn.close()


def with_pymodbus(port, ids):
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.device import ModbusDeviceIdentification
    from pymodbus.server import StartTcpServer

    def slave(s):
        return ModbusSlaveContext(
            co=ModbusSequentialDataBlock(0, [i % 2 for i in range(300)]),
            di=ModbusSequentialDataBlock(0, [(i + 1) % 2 for i in range(300)]),
            hr=ModbusSequentialDataBlock(0, holding(s, 0, 300)),
            ir=ModbusSequentialDataBlock(0, [2000 + 100 * s + i for i in range(300)]),
            zero_mode=True)

    context = ModbusServerContext(slaves={s: slave(s) for s in ids}, single=False)
    identity = ModbusDeviceIdentification(info_name={"VendorName": "routetest", "ProductCode": "RT",
                                                     "MajorMinorRevision": "1.0"})
    print("READY", flush=True)
    StartTcpServer(context=context, identity=identity, address=("127.0.0.1", port))


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    if mode == "pymodbus":
        with_pymodbus(port, [int(x) for x in sys.argv[3].split(",")])
    else:
        own(port, mode)


if __name__ == "__main__":
    main()
