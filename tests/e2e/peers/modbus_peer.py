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
    {"id": 4, "op": "late", "count": 1, "seconds": 0.7}
                                -> the next `count` requests over Modbus are
                                   answered `seconds` late; the device takes
                                   nothing else meanwhile, and requests that
                                   arrive in that time are answered after it
Areas: "co" coils, "di" discrete inputs, "hr" holding registers, "ir" input registers.
Addresses are the protocol addresses (0-based). The process ends when its
standard input closes.
"""
import argparse
import asyncio
import json
import sys
import time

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

    def __init__(self, traffic, unit, lateness):
        # The context adds 1 to every protocol address, so the blocks start at 1.
        def block():
            return ModbusSequentialDataBlock(1, [0] * AREA_SIZE)

        super().__init__(di=block(), co=block(), hr=block(), ir=block())
        self.traffic = traffic
        self.unit = unit
        self.lateness = lateness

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


def to_store(area, values):
    if area in ("co", "di"):
        return [bool(v) for v in values]
    for v in values:
        if not 0 <= int(v) <= 0xFFFF:
            raise ValueError(f"register value out of range: {v}")
    return [int(v) for v in values]


def handle(request, context, traffic, lateness):
    op = request["op"]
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


async def serve_requests(context, traffic, lateness):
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
            answer = handle(request, context, traffic, lateness)
            answer["ok"] = True
        except Exception as exc:  # pylint: disable=broad-except
            answer = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
        answer["id"] = request.get("id")
        reply(answer)


async def start_tcp(context, host, port):
    server, bound_port = await listen_tcp(context, (host, port))
    reply({"event": "listening", "port": bound_port})
    return server


async def start_rtu(context, tty, baud):
    server = await listen_rtu(context, tty, baud)
    if server is None:
        raise RuntimeError(f"cannot open serial port {tty}")
    reply({"event": "listening", "tty": tty})
    return server


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", default="1", help="comma-separated unit ids")
    parser.add_argument("--tcp-port", type=int, help="TCP port, 0 for any free one")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--rtu", help="serial device for Modbus RTU")
    parser.add_argument("--baud", type=int, default=19200)
    args = parser.parse_args()

    traffic = Traffic()
    lateness = Lateness()
    units = [int(u) for u in args.units.split(",")]
    context = ModbusServerContext(
        slaves={u: RecordingDevice(traffic, u, lateness) for u in units}, single=False)
    if args.rtu:
        server = await start_rtu(context, args.rtu, args.baud)
    else:
        server = await start_tcp(context, args.host, args.tcp_port or 0)
    try:
        await serve_requests(context, traffic, lateness)
    finally:
        await server.shutdown()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
