"""A Modbus TCP device that takes connections but answers slowly or never: with --byte-seconds 0
it reads requests and answers nothing; otherwise it answers every register read (all registers 0)
one byte every that many seconds. Announces {"event": "listening", "port": N} and serves until
standard input closes."""
import argparse
import asyncio
import json
import struct
import sys


async def answer_slowly(reader, writer, byte_seconds):
    try:
        while True:
            header = await reader.readexactly(7)
            transaction, protocol, length, unit = struct.unpack(">HHHB", header)
            pdu = await reader.readexactly(length - 1)
            if byte_seconds <= 0:
                continue
            count = struct.unpack(">H", pdu[3:5])[0] if pdu[0] in (3, 4) else 1
            body = bytes([pdu[0], 2 * count]) + bytes(2 * count)
            answer = struct.pack(">HHHB", transaction, protocol, len(body) + 1, unit) + body
            for byte in answer:
                await asyncio.sleep(byte_seconds)
                writer.write(bytes([byte]))
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--byte-seconds", type=float, default=0.0)
    args = parser.parse_args()
    server = await asyncio.start_server(
        lambda r, w: answer_slowly(r, w, args.byte_seconds), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write(json.dumps({"event": "listening", "port": port}) + "\n")
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
