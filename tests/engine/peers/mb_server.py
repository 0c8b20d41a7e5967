#!/usr/bin/python3
"""Modbus serial slave for the engine tests (pymodbus).

usage: mb_server.py DEVICE rtu|ascii UNIT
Holding registers 0.. start as 0x000A, 0x0102, 0x0304, ...; input registers
as 1000 + i; coils alternate 1, 0; discrete inputs all 1. Every write is
printed as "W <table> <address> <values...>" on standard output.
"""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartSerialServer


class LoggedBlock(ModbusSequentialDataBlock):
    def __init__(self, table, values):
        super().__init__(0, values)
        self.table = table

    def setValues(self, address, values):  # noqa: N802 (pymodbus' name)
        super().setValues(address, values)
        vals = values if isinstance(values, list) else [values]
        print("W", self.table, address, *[int(v) for v in vals], flush=True)


def main():
    device, framing, unit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    holding = [0x000A, 0x0102] + [0x0304 + 0x0202 * i for i in range(98)]
    slave = ModbusSlaveContext(
        hr=LoggedBlock("hr", holding),
        ir=LoggedBlock("ir", [1000 + i for i in range(100)]),
        co=LoggedBlock("co", [i % 2 == 0 for i in range(100)]),
        di=LoggedBlock("di", [True] * 100),
        zero_mode=True)
    context = ModbusServerContext(slaves={unit: slave}, single=False)
    framer = ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer
    print("READY", flush=True)
    StartSerialServer(context=context, framer=framer, port=device, baudrate=19200,
                      timeout=0.005, broadcast_enable=True, ignore_missing_slaves=True)


if __name__ == "__main__":
    main()
