"use strict";
// Long String writes on slow serial lines: the request's own time on the wire does not count
// against the device's time to answer, so a write answered in time is Good and sent once.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const opcua = require("node-opcua");
const { serverSection, rtuDevice, configText } = require("./lib/config");
const { startRtuDevice, startSerialLine } = require("./lib/modbus");
const { openSession, readValue, readGood, writeValue } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort } = require("./lib/util");

// Unit 1 on a 4800 baud 8N1 line, unit 2 on a 9600 baud 8E1 line.
const LINES = [{ unit: 1, baud: 4800, parity: "N" }, { unit: 2, baud: 9600, parity: "E" }];
const TEXTS = [{ offset: 0, length: 200 }, { offset: 200, length: 246 }];
const SHORT = 400;
const nodeOf = (unit, offset) => `ns=1;s=${unit}_or${String(offset).padStart(5, "0")}`;

describe("long frames on slow serial lines", () => {
  let dir;
  const lines = [];
  const peers = [];
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("long-frames");
    const devices = [];
    for (const { unit, baud, parity } of LINES) {
      const line = await startSerialLine(dir, `line${unit}`);
      lines.push(line);
      peers.push(await startRtuDevice({ units: [unit], tty: line.deviceEnd, baud, parity, logFile: peerLog(dir, `rtu-${unit}`) }));
      devices.push(rtuDevice(unit, line.gatewayEnd, {
        serialBaudRate: baud,
        serialParity: parity,
        holdingRegisters: {
          variables: [
            ...TEXTS.map(({ offset, length }) => ({ name: `Text${length}`, offset, dataType: "String", length })),
            { name: "Short", offset: SHORT, dataType: "UInt16" },
          ],
        },
      }));
    }
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), devices));
    opened = await openSession(port, dir);
    for (const { unit } of LINES) await readGood(opened.session, nodeOf(unit, SHORT), 15000);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    for (const peer of peers) await peer.stop();
    for (const line of lines) await line.stop();
  });

  test("200- and 246-byte String writes with turnarounds from 10 to 250 ms are Good and sent once", async () => {
    for (const [index, { unit, baud, parity }] of LINES.entries()) {
      const peer = peers[index];
      await peer.takeWrites();
      for (const turnaround of [0.01, 0.1, 0.25]) {
        await peer.unitAnswers(unit, { turnaround });
        for (const { offset, length } of TEXTS) {
          const what = `${length} bytes at ${baud} 8${parity}1, turnaround ${turnaround * 1000} ms`;
          const text = Array.from({ length }, (_, i) => String.fromCharCode(65 + ((i + length + turnaround * 100) % 26))).join("");
          const startedAt = Date.now();
          const status = await writeValue(opened.session, nodeOf(unit, offset), opcua.DataType.String, text);
          console.log(`${what}: ${status.name} after ${Date.now() - startedAt} ms`);
          assert.equal(status.name, "Good", what);
          const writes = await peer.takeWrites();
          assert.equal(writes.length, 1, `${what}: writes at the device ${JSON.stringify(writes.map((w) => w.address))}`);
          assert.equal(writes[0].function, 16, what);
          const dv = await readValue(opened.session, nodeOf(unit, offset));
          assert.equal(dv.statusCode.name, "Good", `${what}: read back`);
          assert.equal(dv.value.value, text, `${what}: read back`);
        }
        const status = await writeValue(opened.session, nodeOf(unit, SHORT), opcua.DataType.UInt16, 4321);
        assert.equal(status.name, "Good", `short write at ${baud}`);
        assert.equal((await peer.takeWrites()).length, 1, `short write at ${baud} sent once`);
      }
    }
  });
});
