"""Every function the database serves through the RTU-over-TCP listener,
with pymodbus's RTU framer over TCP. Writes are read back; input registers
and discrete inputs are the database's words and bits as the holding
registers and coils are (no offsets). Prints "OK <name>" per check passed
and "FAIL <name>: <why>" otherwise."""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import ReadWriteMultipleRegistersRequest
from pymodbus.register_write_message import MaskWriteRegisterRequest

port, unit = int(sys.argv[1]), int(sys.argv[2])
c = ModbusTcpClient("127.0.0.1", port=port, framer=ModbusRtuFramer, timeout=3, retries=0)
c.connect()


def check(name, cond, why=""):
    print(("OK " if cond else "FAIL ") + name + ("" if cond else ": " + str(why)), flush=True)


def ask(req):
    req.slave_id = unit
    req.unit_id = unit
    return c.execute(req)


def regs(r):
    return getattr(r, "registers", None)


def bits(r, n):
    return getattr(r, "bits", [None] * n)[:n]


r = c.write_registers(40, [7, 8, 9, 65535], slave=unit)
check("fc16", regs(c.read_holding_registers(40, 4, slave=unit)) == [7, 8, 9, 65535], r)
check("fc3", regs(c.read_holding_registers(41, 2, slave=unit)) == [8, 9])
check("fc4", regs(c.read_input_registers(40, 3, slave=unit)) == [7, 8, 9])
r = c.write_register(30, 4321, slave=unit)
check("fc6", regs(c.read_holding_registers(30, 1, slave=unit)) == [4321], r)
r = c.write_coils(20, [True, False, True, True, False, False, False, False, True], slave=unit)
want = [True, False, True, True, False, False, False, False, True]
check("fc15", bits(c.read_coils(20, 9, slave=unit), 9) == want, r)
check("fc1", bits(c.read_coils(22, 2, slave=unit), 2) == [True, True])
check("fc2", bits(c.read_discrete_inputs(20, 9, slave=unit), 9) == want)
r = c.write_coil(21, True, slave=unit)
check("fc5", bits(c.read_coils(21, 1, slave=unit), 1) == [True], r)
c.write_register(50, 0x1234, slave=unit)
r = ask(MaskWriteRegisterRequest(50, 0x00F0, 0x0005))
got = regs(c.read_holding_registers(50, 1, slave=unit))
check("fc22", getattr(r, "and_mask", None) == 0x00F0 and got == [(0x1234 & 0x00F0) | (0x0005 & ~0x00F0)], (r, got))
r = ask(ReadWriteMultipleRegistersRequest(read_address=40, read_count=2, write_address=60, write_registers=[11, 12]))
check("fc23", regs(r) == [7, 8] and regs(c.read_holding_registers(60, 2, slave=unit)) == [11, 12], r)
r = ask(ReturnQueryDataRequest(0x1234))
check("fc8", getattr(r, "message", None) in (0x1234, (0x1234,), [0x1234]), getattr(r, "message", r))
r = c.read_holding_registers(65530, 10, slave=unit)  # past the database's end
check("exception 2", isinstance(r, ExceptionResponse) and r.exception_code == 2, r)
c.close()
