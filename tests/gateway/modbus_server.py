"""A Modbus serial slave for the gateway tests: holding register i holds
1000 + i; every write is printed as "SET <first> <values...>"."""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartSerialServer


class Reporting(ModbusSequentialDataBlock):
    def setValues(self, address, values):
        super().setValues(address, values)
        vals = values if isinstance(values, list) else [values]
        print("SET", address, *vals, flush=True)


def main():
    device, framing = sys.argv[1], sys.argv[2]
    block = Reporting(0, [1000 + i for i in range(200)])
    slave = ModbusSlaveContext(hr=block, ir=block, zero_mode=True)
    context = ModbusServerContext(slaves={1: slave}, single=False)
    framer = ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer
    print("READY", flush=True)
    StartSerialServer(context=context, framer=framer, port=device, baudrate=19200,
                      bytesize=8, parity="N", stopbits=1, timeout=0.05)


if __name__ == "__main__":
    main()
