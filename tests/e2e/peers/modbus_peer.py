"""Modbus device for the end-to-end tests: a pymodbus server (TCP or RTU) whose
data the test drives over a line-based JSON channel.

Standard input takes one JSON request per line, standard output answers one
JSON object per line; the first line out announces the server:
    {"event": "listening", "port": 5020}     (TCP)
    {"event": "listening", "tty": "/dev/pts/7"} (RTU)
Requests:
    {"id": 1, "op": "set", "unit": 1, "area": "hr", "address": 10, "values": [1, 2]}
    {"id": 2, "op": "get", "unit": 1, "area": "co", "address": 0, "count": 8}
    {"id": 3, "op": "writes"}   -> the writes received since the last call
    {"id": 5, "op": "reads"}    -> the reads received since the last call
    {"id": 6, "op": "refuse", "unit": 1, "area": "hr", "addresses": [40]}
                                -> requests that touch these addresses are
                                   answered with exception 02 (illegal address)
    {"id": 4, "op": "late", "count": 1, "seconds": 0.7}
                                -> the next `count` requests over Modbus are
                                   answered `seconds` late; the device takes
                                   nothing else meanwhile, and requests that
                                   arrive in that time are answered after it
    {"id": 5, "op": "unit", "unit": 2, ...}   (RTU only) how one unit on the
                                   line answers from now on, as a device of its
                                   own that goes on serving the other units:
        "silent": true|false    answers nothing / answers again
        "late": [1.1, 1.3]      its next answers come that many seconds late,
                                   one delay per answer
        "random": {"share": 0.3, "min": 0.6, "max": 1.6} | null
                                each answer is late by min..max seconds with
                                   that probability
        "pieces": {"delay": 0.7, "split": 3, "gap": 1.0}
                                its next answer comes `delay` s late with its
                                   first `split` bytes, the rest `gap` s after
        "turnaround": 0.25      seconds from the end of a request to its answer
        "byteSeconds": 0.3 | null
                                its answers leave the line a byte every that
                                   many seconds
On RTU the line runs at its real rate (--baud, --parity, --data-bits,
--stop-bits): a request reaches the device when its last byte would have, and
every answer leaves the line a turnaround (--turnaround, 10 ms) after the
request, one byte after the other at the line's speed, as a real device's does.
Areas: "co" coils, "di" discrete inputs, "hr" holding registers, "ir" input registers.
Addresses are the protocol addresses (0-based). The process ends when its
standard input closes.
"""
import argparse
import asyncio
import json
import os
import random
import sys
import termios
import time
import tty

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)

try:  # pymodbus 3.0 (Debian 12)
    from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
    from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

    async def listen_tcp(context, address):
        server = ModbusTcpServer(context, ModbusSocketFramer, address=address,
                                 allow_reuse_address=True)
        task = asyncio.create_task(server.serve_forever())
        serving = asyncio.ensure_future(server.serving)
        await asyncio.wait({serving, task}, return_when=asyncio.FIRST_COMPLETED)
        if not serving.done():
            task.result()  # raises the bind error
            raise RuntimeError("TCP server ended before it was listening")
        return server, server.server.sockets[0].getsockname()[1]

    async def listen_rtu(context, tty, baud):
        server = ModbusSerialServer(context, ModbusRtuFramer, port=tty, baudrate=baud,
                                    bytesize=8, parity="N", stopbits=1)
        await server.start()
        return server if server.transport is not None else None

except ImportError:  # pymodbus 3.8 (Debian 13)
    from pymodbus import FramerType
    from pymodbus.server import ModbusSerialServer, ModbusTcpServer

    async def listen_tcp(context, address):
        server = ModbusTcpServer(context, framer=FramerType.SOCKET, address=address)
        await server.serve_forever(background=True)
        if not server.transport:
            raise RuntimeError(f"cannot listen on {address}")
        return server, server.transport.sockets[0].getsockname()[1]

    async def listen_rtu(context, tty, baud):
        server = ModbusSerialServer(context, framer=FramerType.RTU, port=tty, baudrate=baud,
                                    bytesize=8, parity="N", stopbits=1)
        await server.serve_forever(background=True)
        return server if server.transport else None

AREA_SIZE = 65536
READ_FUNCTIONS = {1, 2, 3, 4}
WRITE_FUNCTIONS = {5, 6, 15, 16}



class Lateness:
    """How many of the next Modbus requests are answered late, and by how much."""

    def __init__(self):
        self.count = 0
        self.seconds = 0.0

    def wait_if_due(self):
        if self.count > 0:
            self.count -= 1
            # Blocks the whole device, as a busy one would be.
            time.sleep(self.seconds)


class Traffic:
    """The reads and the writes that arrived over Modbus, each oldest first."""

    def __init__(self):
        self.reads = []
        self.writes = []

    @staticmethod
    def take(requests):
        taken = list(requests)
        requests.clear()
        return taken


class RecordingDevice(ModbusSlaveContext):
    """One unit's data; remembers every read and write that arrives over Modbus."""

    def __init__(self, traffic, unit, lateness, refused):
        # The context adds 1 to every protocol address, so the blocks start at 1.
        def block():
            return ModbusSequentialDataBlock(1, [0] * AREA_SIZE)

        super().__init__(di=block(), co=block(), hr=block(), ir=block())
        self.traffic = traffic
        self.unit = unit
        self.lateness = lateness
        self.refused = refused

    def validate(self, fc_as_hex, address, count=1):
        addresses = self.refused.get((self.unit, fc_as_hex), set())
        if any(a in addresses for a in range(address, address + count)):
            return False
        return super().validate(fc_as_hex, address, count)

    def getValues(self, fc_as_hex, address, count=1):  # pylint: disable=invalid-name
        self.lateness.wait_if_due()
        if fc_as_hex in READ_FUNCTIONS:
            self.traffic.reads.append(
                {"unit": self.unit, "function": fc_as_hex, "address": address, "count": count})
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):  # pylint: disable=invalid-name
        if fc_as_hex in WRITE_FUNCTIONS:
            self.traffic.writes.append(
                {"unit": self.unit, "function": fc_as_hex, "address": address,
                 "values": [int(v) for v in values]})
        super().setValues(fc_as_hex, address, values)


AREA_FUNCTION = {"co": 1, "di": 2, "hr": 3, "ir": 4}


def answer_length(frame):
    """Length of the RTU answer at the start of `frame`, None while it cannot be told."""
    if len(frame) < 3:
        return None
    function = frame[1]
    if function & 0x80:
        return 5
    if function in (1, 2, 3, 4):
        return 5 + frame[2]
    return 8


class UnitBehaviour:
    """How one unit's answers leave the line."""

    def __init__(self, turnaround):
        self.silent = False
        self.late = []
        self.random = None
        self.pieces = None
        self.turnaround = turnaround
        self.byte_seconds = None

    def update(self, request):
        if "silent" in request:
            self.silent = bool(request["silent"])
        if "late" in request:
            self.late = [float(s) for s in request["late"]]
        if "random" in request:
            self.random = request["random"]
        if "pieces" in request:
            self.pieces = request["pieces"]
        if "turnaround" in request:
            self.turnaround = float(request["turnaround"])
        if "byteSeconds" in request:
            self.byte_seconds = request["byteSeconds"]

    def schedule(self, answer):
        """[(seconds from now, bytes)] for one answer; [] drops it."""
        if self.silent:
            return []
        if self.pieces:
            pieces, self.pieces = self.pieces, None
            split = int(pieces["split"])
            delay = float(pieces["delay"])
            return [(delay, answer[:split]), (delay + float(pieces["gap"]), answer[split:])]
        delay = 0.0
        if self.late:
            delay = self.late.pop(0)
        elif self.random and random.random() < float(self.random["share"]):
            delay = random.uniform(float(self.random["min"]), float(self.random["max"]))
        return [(delay, answer)]


class SerialRelay:
    """Stands between the line and the pymodbus server on a pty of its own, so that the line runs
    at its real rate and each unit answers after its turnaround and as its UnitBehaviour says."""

    def __init__(self, line_path, turnaround, byte_time):
        self.turnaround = turnaround
        self.byte_time = byte_time
        self.behaviours = {}
        self.answers = b""
        self.request_end = 0.0   # when the last request byte handed on is off the wire
        self.sending_until = 0.0  # when the last answer byte scheduled has left the line
        self.line = os.open(line_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.line, termios.TCSANOW)
        self.server_side, self.device_side = os.openpty()
        tty.setraw(self.device_side, termios.TCSANOW)
        os.set_blocking(self.server_side, False)
        self.device_path = os.ttyname(self.device_side)

    def start(self, loop):
        self.loop = loop
        loop.add_reader(self.line, self.forward_requests)
        loop.add_reader(self.server_side, self.take_answers)

    def behaviour(self, unit):
        return self.behaviours.setdefault(unit, UnitBehaviour(self.turnaround))

    def forward_requests(self):
        try:
            data = os.read(self.line, 4096)
        except BlockingIOError:
            return
        # The bytes the gateway handed over all at once arrive one after the other.
        now = self.loop.time()
        self.request_end = max(now, self.request_end) + len(data) * self.byte_time
        self.loop.call_at(self.request_end, self.deliver, data)

    def deliver(self, data):
        os.write(self.server_side, data)

    def take_answers(self):
        try:
            self.answers += os.read(self.server_side, 4096)
        except BlockingIOError:
            return
        while True:
            length = answer_length(self.answers)
            if length is None or len(self.answers) < length:
                return
            answer, self.answers = self.answers[:length], self.answers[length:]
            behaviour = self.behaviour(answer[0])
            for delay, piece in behaviour.schedule(answer):
                self.send_bytes(self.loop.time() + behaviour.turnaround + delay, piece, behaviour.byte_seconds)

    def send_bytes(self, start, piece, byte_seconds):
        """Puts the bytes on the line from `start` on, one per byte time (or per `byte_seconds`)."""
        gap = float(byte_seconds) if byte_seconds else self.byte_time
        at = max(start, self.sending_until)
        for byte in piece:
            at += gap
            self.loop.call_at(at, self.send, bytes([byte]))
        self.sending_until = at

    def send(self, piece):
        os.write(self.line, piece)

    def close(self):
        for fd in (self.line, self.server_side, self.device_side):
            os.close(fd)


def to_store(area, values):
    if area in ("co", "di"):
        return [bool(v) for v in values]
    for v in values:
        if not 0 <= int(v) <= 0xFFFF:
            raise ValueError(f"register value out of range: {v}")
    return [int(v) for v in values]


def handle(request, context, traffic, lateness, relay, refused):
    op = request["op"]
    if op == "refuse":
        refused[(int(request["unit"]), AREA_FUNCTION[request["area"]])] = set(request["addresses"])
        return {}
    if op == "unit":
        if relay is None:
            raise ValueError("unit behaviours need an RTU line")
        relay.behaviour(int(request["unit"])).update(request)
        return {}
    if op == "writes":
        return {"writes": Traffic.take(traffic.writes)}
    if op == "reads":
        return {"reads": Traffic.take(traffic.reads)}
    if op == "late":
        lateness.count = int(request["count"])
        lateness.seconds = float(request["seconds"])
        return {}
    unit = context[request["unit"]]
    area = request["area"]
    function = AREA_FUNCTION[area]
    address = request["address"]
    if op == "set":
        # Bypass the recording: only writes that come over the wire count.
        ModbusSlaveContext.setValues(unit, function, address, to_store(area, request["values"]))
        return {}
    if op == "get":
        # Bypasses the recording and the lateness as well: only reads over the wire count.
        values = ModbusSlaveContext.getValues(unit, function, address, request["count"])
        return {"values": [int(v) for v in values]}
    raise ValueError(f"unknown op {op}")


def reply(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def serve_requests(context, traffic, lateness, relay, refused):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if not line.strip():
            continue
        request = {}
        try:
            request = json.loads(line)
            answer = handle(request, context, traffic, lateness, relay, refused)
            answer["ok"] = True
        except Exception as exc:  # pylint: disable=broad-except
            answer = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
        answer["id"] = request.get("id")
        reply(answer)


async def start_tcp(context, host, port):
    server, bound_port = await listen_tcp(context, (host, port))
    reply({"event": "listening", "port": bound_port})
    return server


async def start_rtu(context, line, baud, relay):
    relay.start(asyncio.get_running_loop())
    server = await listen_rtu(context, relay.device_path, baud)
    if server is None:
        raise RuntimeError(f"cannot open serial port {relay.device_path}")
    reply({"event": "listening", "tty": line})
    return server


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", default="1", help="comma-separated unit ids")
    parser.add_argument("--tcp-port", type=int, help="TCP port, 0 for any free one")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--rtu", help="serial device for Modbus RTU")
    parser.add_argument("--baud", type=int, default=19200)
    parser.add_argument("--parity", default="N", choices=["N", "E", "O"])
    parser.add_argument("--data-bits", type=int, default=8)
    parser.add_argument("--stop-bits", type=int, default=1)
    parser.add_argument("--turnaround", type=float, default=0.01, help="seconds before an RTU answer")
    args = parser.parse_args()

    traffic = Traffic()
    lateness = Lateness()
    refused = {}
    units = [int(u) for u in args.units.split(",")]
    context = ModbusServerContext(
        slaves={u: RecordingDevice(traffic, u, lateness, refused) for u in units}, single=False)
    bits_per_byte = 1 + args.data_bits + (args.parity != "N") + args.stop_bits
    relay = SerialRelay(args.rtu, args.turnaround, bits_per_byte / args.baud) if args.rtu else None
    if relay:
        server = await start_rtu(context, args.rtu, args.baud, relay)
    else:
        server = await start_tcp(context, args.host, args.tcp_port or 0)
    try:
        await serve_requests(context, traffic, lateness, relay, refused)
    finally:
        await server.shutdown()
        if relay:
            relay.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
