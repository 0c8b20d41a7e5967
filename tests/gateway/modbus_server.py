"""A Modbus serial slave for the gateway tests: holding register i holds
1000 + i; after every write the store's new contents are printed, registers
as "SET <first> <values...>", coils as "SETBIT <first> <values...>"."""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartSerialServer


class Reporting(ModbusSequentialDataBlock):
    def __init__(self, tag, address, values):
        super().__init__(address, values)
        self.tag = tag

    def setValues(self, address, values):
        super().setValues(address, values)
        count = len(values) if isinstance(values, list) else 1
        print(self.tag, address, *(int(v) for v in self.getValues(address, count)), flush=True)


def main():
    device, framing = sys.argv[1], sys.argv[2]
    block = Reporting("SET", 0, [1000 + i for i in range(200)])
    coils = Reporting("SETBIT", 0, [0] * 65536)
    slave = ModbusSlaveContext(hr=block, ir=block, co=coils, zero_mode=True)
    context = ModbusServerContext(slaves={1: slave}, single=False)
    framer = ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer
    print("READY", flush=True)
    StartSerialServer(context=context, framer=framer, port=device, baudrate=19200,
                      bytesize=8, parity="N", stopbits=1, timeout=0.05)


if __name__ == "__main__":
    main()
