#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the frames, lines and files the unit tests use, laid out in the
input format of each target (see the target's source). Run it again after
changing a format; libFuzzer finds the rest."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc(b):
    c = 0xFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def h(s):
    return bytes.fromhex(s.replace(" ", ""))


def rtu(body):
    b = h(body) if isinstance(body, str) else body
    c = crc(b)
    return b + bytes([c & 0xFF, c >> 8])


def ascii_of(body):
    b = h(body) if isinstance(body, str) else body
    lrc = (-sum(b)) & 0xFF
    return b":" + b.hex().upper().encode() + b"%02X" % lrc + b"\r\n"


def le16(v):
    return struct.pack("<h" if v < 0 else "<H", v)


def server_args(flags=0, float_start=0, float_offset=0, out=0, bit_in=0, word_in=0, holding=0, f99=0):
    return bytes([flags]) + b"".join(le16(v) for v in (float_start, float_offset, out, bit_in, word_in, holding, f99))


REQUESTS = [
    "01 03 00 00 00 0A", "01 03 27 05 00 0A", "01 03 27 06 00 0A", "01 03 00 00 00 7E",
    "01 03 2A F8 00 0A", "01 03 1B 59 00 02", "01 01 00 03 00 0A", "01 01 00 00 00 00",
    "01 01 00 00 07 D0", "01 02 00 00 07 D1", "01 04 00 00 00 02", "01 04 FF FF 00 02",
    "01 05 00 01 FF 00", "01 05 00 01 12 34", "01 06 27 0F 00 01", "01 06 1B 58 00 01 00 02",
    "01 07", "01 08 00 00 12 34", "01 0F 00 00 00 0A 02 FF 03", "01 0F 00 00 07 D1 01 FF",
    "01 10 00 00 00 02 04 00 01 00 02", "01 10 2A F8 00 01 02 12 34", "01 10 00 00 00 7B 02 00 01",
    "01 10 27 0F 00 01 02 00 01", "01 16 00 01 FF 00 00 F0",
    "01 17 00 00 00 02 00 10 00 02 04 00 01 00 02", "01 17 27 0F 00 02 00 10 00 02 04 00 01 00 02",
    "01 17 00 00 00 02 00 10 00 7E 02 00 01", "01 63 00 00 00 02", "01 11 00 00 00 00",
    "00 06 00 01 00 05", "01 03", "01", "01 10 FF FF 00 02 04 00 01 00 02",
]
CONFIGS = [server_args(), server_args(1, 7000, 2000), server_args(0, holding=100, out=5),
           server_args(2, f99=500), server_args(4), server_args(8)]


def burst(data, seal=False, no_step=False, idle=0):
    return bytes([(1 if seal else 0) | (2 if no_step else 0) | (idle << 4), len(data)]) + data


def seeds():
    out = {}
    add = lambda t, b: out.setdefault(t, []).append(b)
    for i, r in enumerate(REQUESTS):
        cfg = CONFIGS[i % len(CONFIGS)]
        for c in CONFIGS:
            for t in ("server", "server99"):
                add(t, c + rtu(r))
        pdu = h(r)
        add("server_tcp", cfg + h("00 01 00 00") + struct.pack(">H", len(pdu)) + pdu)
        add("server_ascii", cfg + ascii_of(r))
        add("ascii2rtu", bytes([i & 1]) + le16(7000) + ascii_of(r))
        add("slave_engine", cfg + bytes([0, 1, 0, 0, 0]) + burst(h(r), seal=True, idle=15) + b"\x05"
            + burst(b"", idle=15) + b"\x05")
        add("slave_engine", cfg + bytes([1, 1, 0, 0, 0]) + burst(h(r), seal=True, idle=15) + b"\x05"
            + burst(b"", idle=15) + b"\x05")
    def mbap(ctl, data):
        return bytes([ctl, len(data)]) + data
    for i, r in enumerate(REQUESTS):
        pdu = h(r)[1:]
        add("mbap", CONFIGS[i % len(CONFIGS)] + bytes([i % 3]) + mbap(1, pdu) + mbap(0xF1, pdu))
    for raw in ("00 01 00 00 00 00", "00 01 00 00 00 01 01", "00 01 00 00 00 FF 01 03",
                "00 01 00 00 00 20 01 03 00 00 00 01", "00 01 00 00 FF FF 01 10 00 00", "00 01 00 01 00 06 01 03 00 00 00 01",
                "00 01 00 00 00 06 01 03 00 00 00 01 00 02 00 00 00 06 01 03 00 00"):
        add("mbap", CONFIGS[0] + b"\x00" + mbap(0, h(raw)) + mbap(0xF0, b""))
    # With rules (a unit byte of 3 and up): role R0 writes hr 100-109 and
    # reads coils 0-15, network 10.0.0.7/32 reads everything; the rights of
    # R0, of the peer 10.0.0.7, of a certificate without a role.
    rules = bytes([3, 0x12, 3, 100, 0, 9, 0x10, 0, 0, 0, 15, 0x01, 7, 8])
    for pick in (bytes([0]), bytes([1, 7]), bytes([8])):
        for pdu in ("06 00 64 00 01", "06 00 6E 00 01", "10 00 60 00 08 10" + " 00 01" * 8, "01 00 00 00 10",
                    "17 00 64 00 02 00 64 00 01 02 00 05"):
            add("mbap", CONFIGS[0] + bytes([3]) + rules + pick + mbap(1, h(pdu)) + mbap(0xF1, h(pdu)))
    for i, r in enumerate(REQUESTS):
        body = h(r)[1:]
        add("rtuframe", CONFIGS[i % len(CONFIGS)] + bytes([i % 3]) + mbap(1, body) + mbap(0xF3, body))
    for raw in ("01 03 00 00 00 01 00 00", "55 " + rtu("01 03 00 00 00 01").hex(), "01 10 00 00 00 64 F0",
                rtu("01 41 01 02").hex() + rtu("02 03 00 00 00 01").hex()):
        add("rtuframe", CONFIGS[0] + b"\x00" + mbap(0, h(raw)) + mbap(0xF0, b""))
    add("server_tcp", CONFIGS[0] + h("00 01 00 00 00 06 01 03 00 00 00 02"))
    add("server_tcp", CONFIGS[0] + h("00 01 00 00 00 02 01 07"))
    add("server_tcp", CONFIGS[0] + h("00 01 00 00 FF FF 01 10 00 00 00 7B F6") + bytes(246))

    responses = ["01 03 04 00 01 00 02", "01 83 02", "01 7E 04 01 02 03 04", "01 06 1B 58 00 01 00 02",
                 "01 01 02 FF 03", "01 05 00 01 FF 00", "01 10 00 00 00 02", "01 07 6D"]
    for which in range(3):
        for r in REQUESTS[:12] + responses:
            f = rtu(r)
            add("rx_rtu", bytes([which, 0]) + le16(7000) + burst(f[:1]) + burst(f[1:3]) + burst(f[3:]))
            add("rx_ascii", bytes([which, 0]) + le16(7000) + burst(b"xx") + burst(h(r), seal=True))
    add("rx_rtu", bytes([0, 0, 0, 0]) + burst(bytes(250), no_step=True) + burst(bytes(20)))
    add("rx_rtu", bytes([3, 0, 0, 0]) + burst(bytes(200), no_step=True) + burst(bytes(100)))
    add("rx_ascii", bytes([0, 0, 0, 0]) + burst(b":" + b"0" * 254, no_step=True) + burst(b"0" * 250, no_step=True)
        + burst(b"0" * 100))

    add("config_lookup", b"\x0dMODBUS PORT 1\x09Baud Rate# gateway\n[OTHER]\nBaud Rate : 300\n"
        b"[MODBUS PORT 1]\nBaud Rate : 9600 # fast\nParity = E\nEnable Reg : 0x10\n")
    add("config_lookup", b"\x00\x00" + b"1 100 10 5 0 1 3 0 # comment\n")
    add("config_lookup", b"\x04 a b\x01k[ A B ]\n k :\n")
    base = b"# gateway\n[OTHER]\nBaud Rate : 300\n[MODBUS PORT 1]\n"
    for body in (b"Enabled : Y\nType : S\nProtocol : R\nBaud Rate : 9600\nParity : E\nData Bits : 8\n"
                 b"Stop Bits : 1\nInternal Slave ID : 7\nHolding Register Offset : 100\nFloat Flag : Y\n"
                 b"Float Start : 7000\nFloat Offset : 2000\nEnable Reg : 5\n",
                 b"Enabled : Y\nType : M\nProtocol : A\nBaud Rate : 115\nRetry Count : 3\n"
                 b"Command Control Reg : 200\nResponse Timeout : 50\nMinimum Command Delay : 2\n",
                 b"Baud Rate : 12345\nParity : Q\nData Bits : 9\nStop Bits : 3\nRS Interface : 7\n"):
        add("readconfig", base + body + b"[MODBUS PORT 2]\nData Bits : 7\n")

    lines = b"1 100 10 5 0 1 3 0\n2 200 0 1 0 2 6 10\n1 0 1 2000 0 1 1 0\n3 300 0 16 0 1 15 0\n" \
            b"1 400 5 4 1 1 16 7000\n1 10 1 1 0 0 7 0\n9 1 1 1 1 1 1 1\n1 1 1\n1,2,3,4,5,6,7,8\n"
    add("addcommand", bytes([0]) + le16(0) + b"\x00" + lines)
    add("addcommand", bytes([3]) + le16(7000) + le16(50) + b"\x10" + bytes(range(16)) + lines)

    rules = b"[DATA MAP]\nSTART\n0 10 1 0 0\n20 30 4 1 2\n5000 40 8 2 0\n100 200 500 3 1\n# note\nEND\n"
    add("mapdata", bytes([1]) + le16(5000) + le16(100) + bytes([0, 200, ord("S")]) + rules)
    add("mapdata", bytes([0x32]) + le16(0) + le16(0) + bytes([1, 100, ord("N"), 20]) + b"%d %d %d %n" + b"x" * 9
        + rules)
    add("mapdata", bytes([2]) + le16(0) + le16(0) + bytes([0, 0, ord("M")]) + b"[DATA MAP]\nSTART\n"
        + b"1 " * 120 + b"\n")

    for key in b"SNP+-MDHFA0q":
        add("render", le16(300) + bytes([0, 1, key]) + le16(1) + le16(8) + bytes(range(8))
            + b"Y" + bytes(10) + b"\x01")
    add("render", le16(40) + bytes([9, 2, ord("S")]) + le16(2) + le16(0))

    cmd3 = bytes([0x09]) + le16(0) + bytes([1]) + le16(0) + bytes([2, 0, 0])
    cmd16 = bytes([0x1D]) + le16(10) + bytes([1]) + le16(0) + bytes([2, 0, 0])
    head = bytes([0]) + le16(7000) + bytes([1, 5, 0, 2])
    for cmds, answer in ((cmd3, "01 03 04 00 01 00 02"), (cmd16, "01 10 00 00 00 02"), (cmd3, "01 83 02")):
        wait = burst(b"", idle=15) + b"\x01"
        add("master_engine", head + b"\x00" + cmds + b"\x00" + wait + burst(h(answer), seal=True, idle=15) + b"\x01"
            + wait)
        add("master_engine", bytes([1]) + head[1:] + b"\x00" + cmds + b"\x00" + wait
            + burst(h(answer), seal=True, idle=15) + b"\x01" + wait)
    add("master_engine", bytes([8]) + le16(0) + bytes([0, 0, 0, 0, 0]) + cmd3 + le16(9) + rtu("01 03 04 00 01 00 02"))
    return out


def main():
    for target, items in seeds().items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for old in os.listdir(d):
            os.remove(os.path.join(d, old))
        for b in items:
            with open(os.path.join(d, hashlib.sha1(b).hexdigest()[:16]), "wb") as f:
                f.write(b)


if __name__ == "__main__":
    main()
