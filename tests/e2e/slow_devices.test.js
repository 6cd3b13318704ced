"use strict";
// Devices that answer nothing, or a byte at a time, cost one bounded wait: a silent TCP device is
// answered at once after its first time-out, and a device that trickles its answer is cut off,
// so other clients and the other units of its serial line go on.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const opcua = require("node-opcua");
const { serverSection, tcpDevice, rtuDevice, configText } = require("./lib/config");
const { startSlowTcpDevice } = require("./lib/modbus");
const { openSession, readValue, readGood } = require("./lib/opcua");
const { startGateway, startDevices, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, sleep } = require("./lib/util");

const CURRENT_TIME = "ns=0;i=2258";
const LIVE = 1;         // TCP, 1000 items
const RTU_SLOW = 2;     // trickles its answers, on the 9600 baud line
const RTU_HEALTHY = 3;  // on the same line
const SILENT = 5;       // TCP, takes connections and answers nothing, 40 items
const TCP_SLOW = 6;     // TCP, trickles its answers
const valueOf = (offset) => (offset * 13) % 65536;
const nodeOf = (unit, offset) => `ns=1;s=${unit}_or${String(offset).padStart(5, "0")}`;
const holding = (count) => ({
  holdingRegisters: {
    variables: Array.from({ length: count }, (_, offset) => ({ name: `HR${offset}`, offset, dataType: "UInt16" })),
  },
});

function median(numbers) {
  const sorted = [...numbers].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

describe("silent and slow devices", () => {
  let dir;
  let devices;
  let silent;
  let trickling;
  let gateway;
  let reader;
  let other;

  before(async () => {
    dir = makeWorkdir("slow-devices");
    devices = await startDevices(dir, { tcpUnits: [LIVE], rtuUnits: [RTU_SLOW, RTU_HEALTHY], line: { baud: 9600 } });
    silent = await startSlowTcpDevice(0, peerLog(dir, "silent-device"));
    trickling = await startSlowTcpDevice(0.3, peerLog(dir, "trickling-device"));
    await devices.tcp.set(LIVE, "hr", 0, Array.from({ length: 1000 }, (_, offset) => valueOf(offset)));
    for (const unit of [RTU_SLOW, RTU_HEALTHY]) await devices.rtu.set(unit, "hr", 0, [unit]);
    const port = await freePort();
    const line = { serialBaudRate: 9600, ...holding(1) };
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(LIVE, devices.tcp.port, holding(1000)),
      tcpDevice(SILENT, silent.port, holding(40)),
      tcpDevice(TCP_SLOW, trickling.port, holding(1)),
      rtuDevice(RTU_SLOW, devices.line.gatewayEnd, line),
      rtuDevice(RTU_HEALTHY, devices.line.gatewayEnd, line),
    ]));
    reader = await openSession(port, dir, { name: "reader" });
    other = await openSession(port, dir, { name: "other" });
    for (const unit of [LIVE, RTU_SLOW, RTU_HEALTHY]) await readGood(reader.session, nodeOf(unit, 0), 15000);
  });

  after(async () => {
    await reader?.close();
    await other?.close();
    await gateway?.stop();
    await trickling?.stop();
    await silent?.stop();
    await devices?.stop();
  });

  // Runs `work` while the other session reads CurrentTime back to back; returns the CurrentTime
  // waits in ms.
  async function currentTimeWaitsDuring(work) {
    let working = true;
    const waits = [];
    const sampling = (async () => {
      while (working) {
        const startedAt = Date.now();
        const dv = await readValue(other.session, CURRENT_TIME);
        assert.equal(dv.statusCode.name, "Good");
        waits.push(Date.now() - startedAt);
      }
    })();
    try {
      await work();
    } finally {
      working = false;
      await sampling;
    }
    return waits;
  }

  test("one Read of 40 silent items beside 1000 live ones takes one time-out", async () => {
    const nodes = [];
    for (let offset = 0; offset < 1000; offset++) {
      nodes.push({ unit: LIVE, offset });
      if (offset % 25 === 0) nodes.push({ unit: SILENT, offset: offset / 25 });
    }
    const startedAt = Date.now();
    const values = await reader.session.read(nodes.map(({ unit, offset }) => ({
      nodeId: nodeOf(unit, offset), attributeId: opcua.AttributeIds.Value })));
    const took = Date.now() - startedAt;
    console.log(`Read of ${nodes.length} nodes, 40 of a silent device: ${took} ms`);
    values.forEach((dv, i) => {
      const { unit, offset } = nodes[i];
      if (unit === SILENT) {
        assert.equal(dv.statusCode.name, "BadCommunicationError", `silent HR${offset}`);
      } else {
        assert.equal(dv.statusCode.name, "Good", `live HR${offset}`);
        assert.equal(dv.value.value, valueOf(offset), `live HR${offset}`);
      }
    });
    assert.ok(took < 5000, `the Read took ${took} ms`);
  });

  test("while one client reads silent items one after another, another's reads hardly wait", async () => {
    let reading = true;
    const silentReads = (async () => {
      for (let offset = 0; reading; offset = (offset + 1) % 40) {
        const dv = await readValue(reader.session, nodeOf(SILENT, offset));
        assert.equal(dv.statusCode.name, "BadCommunicationError");
      }
    })();
    const waits = [];
    try {
      const until = Date.now() + 10000;
      for (let offset = 0; Date.now() < until; offset = (offset + 1) % 1000) {
        const startedAt = Date.now();
        const dv = await readValue(other.session, nodeOf(LIVE, offset));
        waits.push(Date.now() - startedAt);
        assert.equal(dv.statusCode.name, "Good");
        assert.equal(dv.value.value, valueOf(offset));
      }
    } finally {
      reading = false;
      await silentReads;
    }
    console.log(`live reads beside silent ones: median ${median(waits)} ms, slowest ${Math.max(...waits)} ms`);
    assert.ok(median(waits) < 200, `median wait ${median(waits)} ms`);
  });

  test("a device that sends its answer 0.3 s per byte is cut off, and others go on", async () => {
    await devices.rtu.unitAnswers(RTU_SLOW, { byteSeconds: 0.3 });
    for (const [unit, what] of [[TCP_SLOW, "TCP"], [RTU_SLOW, "RTU at 9600"]]) {
      let took;
      let healthyAgain;
      const waits = await currentTimeWaitsDuring(async () => {
        const startedAt = Date.now();
        const dv = await readValue(reader.session, nodeOf(unit, 0));
        took = Date.now() - startedAt;
        assert.notEqual(dv.statusCode.name, "Good", `${what}: the trickled read`);
        if (unit === RTU_SLOW) {
          await readGood(reader.session, nodeOf(RTU_HEALTHY, 0), 10000);
          healthyAgain = Date.now() - startedAt;
        }
      });
      console.log(`${what}: trickled read Bad after ${took} ms, CurrentTime waited at most ${Math.max(...waits)} ms` +
        (healthyAgain ? `, the healthy unit read Good again after ${healthyAgain} ms` : ""));
      assert.ok(took < 5000, `${what}: the trickled read took ${took} ms`);
      assert.ok(Math.max(...waits) <= 6000, `${what}: CurrentTime waited ${Math.max(...waits)} ms`);
      if (unit === RTU_SLOW) assert.ok(healthyAgain < 8000, `the healthy unit was read again after ${healthyAgain} ms`);
    }
    await devices.rtu.unitAnswers(RTU_SLOW, { byteSeconds: null });
  });
});
