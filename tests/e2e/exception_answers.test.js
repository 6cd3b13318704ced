"use strict";
// An item at an address the device refuses (exception 02) among good ones, on a TCP device and on an
// RTU unit: the refusal is that item's answer alone, its neighbours stay Good, the connection
// stays, and the log says it once.
const fs = require("node:fs");
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const opcua = require("node-opcua");
const { serverSection, tcpDevice, rtuDevice, configText } = require("./lib/config");
const { startCountingRelay } = require("./lib/modbus");
const { openSession, readGood } = require("./lib/opcua");
const { startGateway, startDevices, makeWorkdir } = require("./lib/scenario");
const { freePort, sleep } = require("./lib/util");

const ITEMS = 41;
const REFUSED = 20;
const UNITS = [1, 2]; // TCP, RTU
const valueOf = (unit, offset) => 1000 * unit + 7 * offset;
const nodeOf = (unit, offset) => `ns=1;s=${unit}_or${String(offset).padStart(5, "0")}`;
const ALL = UNITS.flatMap((unit) => Array.from({ length: ITEMS }, (_, offset) => ({ unit, offset })));

function logLines(gateway) {
  return fs.readFileSync(gateway.dataPath("logs", "rvx-log.txt"), "utf8").split("\n").filter((line) => line);
}

// The local time a log line ("[MM/DD/YY HH:MM:SS.mmm] ...") was written, in ms.
function loggedAt(line) {
  const [, month, day, year, time] = line.match(/^\[(\d\d)\/(\d\d)\/(\d\d) (\d\d:\d\d:\d\d\.\d\d\d)\]/) ?? [];
  return month ? new Date(`20${year}-${month}-${day}T${time}`).getTime() : NaN;
}

describe("exception answers", () => {
  let dir;
  let devices;
  let relay;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("exception-answers");
    devices = await startDevices(dir, { tcpUnits: [1], rtuUnits: [2] });
    relay = await startCountingRelay(devices.tcp.port);
    const variables = Array.from({ length: ITEMS }, (_, offset) => ({ name: `HR${offset}`, offset, dataType: "UInt16" }));
    const holding = { holdingRegisters: { variables } };
    const port = await freePort();
    for (const [unit, peer] of [[1, devices.tcp], [2, devices.rtu]]) {
      await peer.set(unit, "hr", 0, Array.from({ length: ITEMS }, (_, offset) => valueOf(unit, offset)));
      await peer.refuse(unit, "hr", [REFUSED]);
    }
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(1, relay.port, holding),
      rtuDevice(2, devices.line.gatewayEnd, holding),
    ]));
    opened = await openSession(port, dir);
    for (const unit of UNITS) await readGood(opened.session, nodeOf(unit, 0), 15000);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await relay?.stop();
    await devices?.stop();
  });

  // Every good item Good with its register's value, the refused one BadNotFound.
  function checkValues(what, { unit, offset }, dv) {
    const where = `${what}: unit ${unit} HR${offset}`;
    if (offset === REFUSED) {
      assert.equal(dv.statusCode.name, "BadNotFound", where);
    } else {
      assert.equal(dv.statusCode.name, "Good", where);
      assert.equal(dv.value.value, valueOf(unit, offset), where);
    }
  }

  test("a Read of all nodes, three rounds: the refused item is Bad, every other Good, one TCP connection", async () => {
    for (let round = 0; round < 3; round++) {
      const values = await opened.session.read(ALL.map(({ unit, offset }) => ({
        nodeId: nodeOf(unit, offset), attributeId: opcua.AttributeIds.Value })));
      values.forEach((dv, i) => checkValues(`round ${round}`, ALL[i], dv));
    }
    assert.equal(relay.connections, 1, "the TCP device saw one connection");
  });

  test("a subscription of all at 500 ms for 10 s keeps every good item Good", async () => {
    const subscription = await opened.session.createSubscription2({
      requestedPublishingInterval: 500, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 1000, publishingEnabled: true, priority: 1,
    });
    try {
      const notified = new Map();
      const group = await subscription.monitorItems(
        ALL.map(({ unit, offset }) => ({ nodeId: nodeOf(unit, offset), attributeId: opcua.AttributeIds.Value })),
        { samplingInterval: 500, discardOldest: true, queueSize: 10 }, opcua.TimestampsToReturn.Both);
      group.on("changed", (item, dv, index) => {
        const seen = notified.get(index) ?? [];
        seen.push(dv);
        notified.set(index, seen);
      });
      await sleep(10000);
      await group.terminate();
      ALL.forEach((item, index) => {
        const seen = notified.get(index) ?? [];
        assert.ok(seen.length > 0, `unit ${item.unit} HR${item.offset} was notified`);
        for (const dv of seen) checkValues("subscription", item, dv);
      });
    } finally {
      await subscription.terminate().catch(() => {});
    }
    assert.equal(relay.connections, 1, "the TCP device saw one connection");
  });

  test("polled every 100 ms for 60 s, the log grows by a few lines at most", async () => {
    const startedAt = Date.now();
    const until = startedAt + 60000;
    for (let i = 0; Date.now() < until; i++) {
      const readAt = Date.now();
      const items = [{ unit: 1, offset: REFUSED }, { unit: 2, offset: REFUSED }, ALL[i % ALL.length]];
      const values = await opened.session.read(items.map(({ unit, offset }) => ({
        nodeId: nodeOf(unit, offset), attributeId: opcua.AttributeIds.Value })));
      values.forEach((dv, k) => checkValues("polling", items[k], dv));
      await sleep(Math.max(0, 100 - (Date.now() - readAt)));
    }
    const endedAt = Date.now();
    await opened.close();
    opened = null;
    // The log is written out when the gateway stops.
    await gateway.stop();
    const lines = logLines(gateway);
    const refusals = lines.filter((line) => line.includes("refused with exception 02"));
    assert.equal(refusals.length, 2, refusals.join("\n"));
    assert.match(refusals.join("\n"), /ModbusClient \[Device 1\]: holding register 20 refused with exception 02 \(Illegal data address\), answered BadNotFound/);
    // The log is flushed only at stop: the lines of the polling are told by their time.
    const grown = lines.filter((line) => loggedAt(line) >= startedAt - 1 && loggedAt(line) <= endedAt + 1);
    assert.ok(grown.length <= 10, `the log grew by ${grown.length} lines:\n${grown.join("\n")}`);
    assert.equal(lines.filter((line) => line.includes("Connecting to")).length, 1, "one connection attempt logged");
    assert.equal(relay.connections, 1, "the TCP device saw one connection");
  });
});
