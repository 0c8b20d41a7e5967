#!/usr/bin/python3
"""Modbus serial master for the engine tests (pymodbus).

usage: mb_client.py DEVICE rtu|ascii UNIT OP...
Each OP is one request; its result is printed as one line "<op> <values...>"
or "<op> ERROR <text>":
  hr:ADDR:COUNT  ir:ADDR:COUNT  co:ADDR:COUNT  di:ADDR:COUNT   reads
  fhr:ADDR:COUNT   read of COUNT 32-bit items of a slave's float area, which
                   answers with two registers an item
  whr:ADDR:V[,V...]   wco:ADDR:B[,B...]                        writes
"""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.register_read_message import ReadHoldingRegistersRequest


class FloatItemsRequest(ReadHoldingRegistersRequest):
    """Function 3 whose count is of 32-bit items: the answer is twice as long."""

    def get_response_pdu_size(self):
        return 1 + 1 + 4 * self.count


def run(client, unit, op):
    kind, addr, arg = op.split(":")
    addr = int(addr)
    if kind in ("hr", "ir"):
        call = client.read_holding_registers if kind == "hr" else client.read_input_registers
        rr = call(addr, int(arg), slave=unit)
        return rr, lambda: rr.registers
    if kind == "fhr":
        rr = client.execute(FloatItemsRequest(addr, int(arg), unit=unit))
        return rr, lambda: rr.registers
    if kind in ("co", "di"):
        call = client.read_coils if kind == "co" else client.read_discrete_inputs
        rr = call(addr, int(arg), slave=unit)
        return rr, lambda: [int(b) for b in rr.bits[:int(arg)]]
    values = [int(v) for v in arg.split(",")]
    if kind == "whr":
        rr = (client.write_register(addr, values[0], slave=unit) if len(values) == 1
              else client.write_registers(addr, values, slave=unit))
    else:
        rr = (client.write_coil(addr, bool(values[0]), slave=unit) if len(values) == 1
              else client.write_coils(addr, [bool(v) for v in values], slave=unit))
    return rr, lambda: ["ok"]


def main():
    device, framing, unit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    framer = ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer
    client = ModbusSerialClient(port=device, framer=framer, baudrate=19200, timeout=2,
                                retries=0)
    client.connect()
    for op in sys.argv[4:]:
        try:
            rr, values = run(client, unit, op)
            if rr.isError():
                print(op, "ERROR", rr, flush=True)
            else:
                print(op, *values(), flush=True)
        except Exception as e:  # report and go on with the next request
            print(op, "ERROR", repr(e), flush=True)
    client.close()


if __name__ == "__main__":
    main()
