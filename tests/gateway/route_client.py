"""Every function code through a routed unit of the gateway, with pymodbus's
TCP client. Values are checked against what route_server.py holds for the
slave (holding register i = 100 * slave + i, coil i on for odd i, ...).
Prints "OK <name>" per check passed and "FAIL <name>: <why>" otherwise."""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.file_message import (ReadFifoQueueRequest, ReadFileRecordRequest,
                                   FileRecord)
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReadExceptionStatusRequest, ReportSlaveIdRequest
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import ReadWriteMultipleRegistersRequest
from pymodbus.register_write_message import MaskWriteRegisterRequest

port, unit, slave = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
c = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=0)
c.connect()


def check(name, cond, why=""):
    print(("OK " if cond else "FAIL ") + name + ("" if cond else ": " + str(why)), flush=True)


def ask(req):
    """Runs a request object for the unit (the slave argument is not taken
    by every request class of this pymodbus)."""
    req.slave_id = unit
    req.unit_id = unit
    return c.execute(req)


def routed(name, r):
    """An answer from the device: a response or its own exception, never the
    gateway's 0x0A / 0x0B."""
    ok = r is not None and not (isinstance(r, ExceptionResponse) and r.exception_code in (10, 11)) \
        and not isinstance(r, Exception)
    check(name, ok, r)


base = 100 * slave
r = c.read_holding_registers(0, 5, slave=unit)
check("fc3", getattr(r, "registers", None) == [base + i for i in range(5)], r)
r = c.read_input_registers(10, 3, slave=unit)
check("fc4", getattr(r, "registers", None) == [2000 + base + 10 + i for i in range(3)], r)
r = c.read_coils(0, 10, slave=unit)
check("fc1", getattr(r, "bits", [None])[:10] == [bool(i % 2) for i in range(10)], r)
r = c.read_discrete_inputs(0, 10, slave=unit)
check("fc2", getattr(r, "bits", [None])[:10] == [not (i % 2) for i in range(10)], r)
r = c.write_coil(2, True, slave=unit)
check("fc5", c.read_coils(2, 1, slave=unit).bits[0] is True, r)
r = c.write_coils(20, [True, False, True], slave=unit)
check("fc15", c.read_coils(20, 3, slave=unit).bits[:3] == [True, False, True], r)
r = c.write_register(30, 4321, slave=unit)
check("fc6", c.read_holding_registers(30, 1, slave=unit).registers == [4321], r)
r = c.write_registers(40, [7, 8, 9], slave=unit)
check("fc16", c.read_holding_registers(40, 3, slave=unit).registers == [7, 8, 9], r)
r = ask(MaskWriteRegisterRequest(50, 0x00F0, 0x0005))
want = ((base + 50) & 0x00F0) | (0x0005 & ~0x00F0)
got = c.read_holding_registers(50, 1, slave=unit).registers
check("fc22", getattr(r, "and_mask", None) == 0x00F0 and got == [want], (r, got))
r = ask(ReadWriteMultipleRegistersRequest(read_address=60, read_count=2, write_address=60,
                                          write_registers=[11, 12]))
check("fc23", getattr(r, "registers", None) == [11, 12], r)
r = c.read_holding_registers(295, 10, slave=unit)  # past the device's block
check("exception", isinstance(r, ExceptionResponse) and r.exception_code == 2, r)
routed("fc7", ask(ReadExceptionStatusRequest()))
r = ask(ReturnQueryDataRequest(0x1234))
check("fc8", getattr(r, "message", None) in (0x1234, (0x1234,), [0x1234]), getattr(r, "message", r))
routed("fc17", ask(ReportSlaveIdRequest()))
routed("fc20", ask(ReadFileRecordRequest([FileRecord(file_number=1, record_number=0, record_length=2)])))
routed("fc24", ask(ReadFifoQueueRequest(0)))
routed("fc43", ask(ReadDeviceInformationRequest(read_code=1, object_id=0)))
c.close()
