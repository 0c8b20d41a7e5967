"""A Modbus serial device for the routing tests: one or more slave ids on one
line, each with coils, discrete inputs, holding and input registers.
Holding register i of slave s holds 100 * s + i, input register i holds
2000 + 100 * s + i, coil i is on for odd i, discrete input i for even i.
Prints READY once the line is open."""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartSerialServer


def slave(s):
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [i % 2 for i in range(300)]),
        di=ModbusSequentialDataBlock(0, [(i + 1) % 2 for i in range(300)]),
        hr=ModbusSequentialDataBlock(0, [100 * s + i for i in range(300)]),
        ir=ModbusSequentialDataBlock(0, [2000 + 100 * s + i for i in range(300)]),
        zero_mode=True)


def main():
    device, framing = sys.argv[1], sys.argv[2]
    ids = [int(x) for x in sys.argv[3].split(",")] if len(sys.argv) > 3 else [1]
    baud = int(sys.argv[4]) if len(sys.argv) > 4 else 19200
    context = ModbusServerContext(slaves={s: slave(s) for s in ids}, single=False)
    identity = ModbusDeviceIdentification(info_name={"VendorName": "routetest", "ProductCode": "RT",
                                                     "MajorMinorRevision": "1.0"})
    framer = ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer
    print("READY", flush=True)
    StartSerialServer(context=context, identity=identity, framer=framer, port=device, baudrate=baud,
                      bytesize=8, parity="N", stopbits=1, timeout=0.05, broadcast_enable=True)


if __name__ == "__main__":
    main()
