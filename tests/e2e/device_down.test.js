"use strict";
// Devices that are down cost other clients nothing once the first failed read is answered, a
// device that returns is read Good again at once, and an outage fills no log.
const fs = require("node:fs");
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, rtuDevice, configText } = require("./lib/config");
const { startTcpDevice, startFullListener } = require("./lib/modbus");
const { openSession, readValue, readGood } = require("./lib/opcua");
const { startGateway, startDevices, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const CURRENT_TIME = "ns=0;i=2258";
const nodeOf = (unit) => `ns=1;s=${unit}_or00000`;
const holding = { holdingRegisters: { variables: [{ name: "Level", dataType: "UInt16" }] } };

describe("devices that are down", () => {
  let dir;
  let startedAt;
  let refusedPort;
  let fullListener;
  let returning;
  let returningPort;
  let devices;
  let gateway;
  let polling;
  let other;

  before(async () => {
    startedAt = Date.now();
    dir = makeWorkdir("device-down");
    refusedPort = await freePort();
    fullListener = await startFullListener(peerLog(dir, "full-listener"));
    returning = await startTcpDevice({ units: [4], logFile: peerLog(dir, "pymodbus-4") });
    returningPort = returning.port;
    devices = await startDevices(dir, { rtuUnits: [3] });
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(1, refusedPort, holding),
      tcpDevice(2, fullListener.port, holding),
      rtuDevice(3, devices.line.gatewayEnd, holding),
      tcpDevice(4, returningPort, holding),
    ]));
    polling = await openSession(port, dir, { name: "polling" });
    other = await openSession(port, dir, { name: "other" });
    await readGood(polling.session, nodeOf(3), 15000);
    await readGood(polling.session, nodeOf(4), 15000);
  });

  after(async () => {
    await polling?.close();
    await other?.close();
    await gateway?.stop();
    await returning?.stop();
    await devices?.stop();
    await fullListener?.stop();
  });

  // Reads the down device in a loop on one session while another reads CurrentTime; returns the
  // median and the slowest CurrentTime read after the first failed read of the device was answered.
  async function currentTimeWhileReading(unit, seconds) {
    const first = await readValue(polling.session, nodeOf(unit));
    assert.equal(first.statusCode.name, "BadCommunicationError", `unit ${unit} is down`);
    let reading = true;
    const loop = (async () => {
      while (reading) {
        const dv = await readValue(polling.session, nodeOf(unit));
        assert.equal(dv.statusCode.name, "BadCommunicationError");
      }
    })();
    const times = [];
    const until = Date.now() + seconds * 1000;
    while (Date.now() < until) {
      const start = Date.now();
      const dv = await readValue(other.session, CURRENT_TIME);
      assert.equal(dv.statusCode.name, "Good");
      times.push(Date.now() - start);
    }
    reading = false;
    await loop;
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(times.length / 2)], slowest: times[times.length - 1] };
  }

  test("other sessions are not kept waiting by a device that is down", async () => {
    await devices.rtu.unitAnswers(3, { silent: true });
    for (const [unit, what] of [[1, "TCP port that refuses"], [2, "TCP connect that never completes"], [3, "RTU unit that does not answer"]]) {
      const { median, slowest } = await currentTimeWhileReading(unit, 4);
      console.log(`${what}: CurrentTime read median ${median} ms, slowest ${slowest} ms`);
      // Under 100 ms on a quiet machine; a read of the down device that held the server would
      // keep CurrentTime waiting 0.5 s or more, every time. A loaded machine (a sanitizer build
      // beside other tests) shows single slow reads, so the slowest has a wider bound.
      assert.ok(median < 100, `${what}: CurrentTime reads took ${median} ms (median)`);
      assert.ok(slowest < 1500, `${what}: a CurrentTime read took ${slowest} ms`);
    }
  });

  test("a device back after an outage is read Good within 2 s while polled back to back", async () => {
    // A connection pass takes the attempts of every device that is down; the one whose connect
    // never completes would add its time-out to each.
    await fullListener.stop();
    for (const [unit, what, goDown, comeBack] of [
      [4, "TCP", () => returning.child.kill(), async () => {
        returning = await startTcpDevice({ units: [4], port: returningPort, logFile: peerLog(dir, "pymodbus-4b") });
      }],
      [3, "RTU", () => devices.rtu.unitAnswers(3, { silent: true }), () => devices.rtu.unitAnswers(3, { silent: false })],
    ]) {
      await goDown();
      const down = Date.now() + 3000;
      while (Date.now() < down) await readValue(polling.session, nodeOf(unit));
      await comeBack();
      const back = Date.now();
      let dv;
      do dv = await readValue(polling.session, nodeOf(unit));
      while (dv.statusCode.name !== "Good" && Date.now() - back < 10000);
      const took = Date.now() - back;
      console.log(`${what}: first Good read ${took} ms after the device was back`);
      assert.equal(dv.statusCode.name, "Good", `${what}: read Good again`);
      assert.ok(took < 2000, `${what}: first Good read ${took} ms after the device was back`);
    }
  });

  test("a device unreachable for a minute takes a few lines of the log", async () => {
    const wait = 60000 - (Date.now() - startedAt);
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    // The log is written out when the gateway stops.
    for (const opened of [polling, other]) await opened.close();
    polling = null;
    other = null;
    await gateway.stop();
    const log = fs.readFileSync(gateway.dataPath("logs", "rvx-log.txt"), "utf8");
    const lines = log.split("\n");
    // About 600 attempts; the error text does not name the device, and three devices were refused
    // at times (unit 1 throughout, unit 2 once its listener stopped, unit 4 while it was down).
    const attempts = lines.filter((line) => line.includes(`Connecting to 127.0.0.1:${refusedPort}`));
    assert.equal(attempts.length, 1, attempts.join("\n"));
    const refused = lines.filter((line) => line.includes("Failed to connect") && line.includes("refused"));
    assert.ok(refused.length <= 3, refused.join("\n"));
    // The connect that never completes is logged as timed out.
    const timedOut = lines.filter((line) => line.includes("Failed to connect to the Modbus server, error: [Connection timed out]"));
    assert.ok(timedOut.length >= 1, log);
    const total = lines.filter((line) => line.includes("ModbusClient")).length;
    assert.ok(total <= 15, `ModbusClient lines in a minute with four devices down at times:\n${log}`);
  });
});
