"use strict";
// Monitored items sample the device on a timer whatever sampling interval the client asks for,
// "as fast as practical" (0) and "the publishing interval" (-1) included: changes made on the
// device and the device's outage reach the client, and so does its return.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, readGood } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, waitFor } = require("./lib/util");

const UNIT = 1;
const INTERVALS = [0, -1, 1, 50, 100, 1000];
// A change is sampled within the revised interval and published within the publishing
// interval; the rest is slack for a loaded machine.
const CHANGE_WITHIN_MS = 2500;
const OUTAGE_WITHIN_MS = 8000;
const RETURN_WITHIN_MS = 20000;

describe("sampling intervals", () => {
  let dir;
  let device;
  let devicePort;
  let gateway;
  let opened;
  let subscription;
  const items = [];

  before(async () => {
    dir = makeWorkdir("sampling");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus-1") });
    devicePort = device.port;
    const port = await freePort();
    const variables = INTERVALS.map((_, offset) => ({ name: `V${offset}`, offset, dataType: "UInt16" }));
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(UNIT, devicePort, { holdingRegisters: { variables } }),
    ]));
    opened = await openSession(port, dir);
    await device.set(UNIT, "hr", 0, INTERVALS.map(() => 1));
    await readGood(opened.session, "ns=1;s=1_or00000", 15000);
    subscription = await opened.session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: 20,
      maxNotificationsPerPublish: 1000,
      publishingEnabled: true,
      priority: 1,
    });
    for (const [offset, samplingInterval] of INTERVALS.entries()) {
      const seen = [];
      const item = await subscription.monitor(
        { nodeId: `ns=1;s=1_or${String(offset).padStart(5, "0")}`, attributeId: opcua.AttributeIds.Value },
        { samplingInterval, discardOldest: true, queueSize: 10 },
        opcua.TimestampsToReturn.Both,
      );
      item.on("changed", (dv) => seen.push([dv.statusCode.name, dv.value?.value]));
      items.push({ samplingInterval, seen });
      await new Promise((r) => setTimeout(r, 400));
    }
  });

  after(async () => {
    await subscription?.terminate().catch(() => {});
    await opened?.close();
    await gateway?.stop();
    await device?.stop();
  });

  // Waits until every item has reported what `matches` accepts since `from` (an index per item).
  async function allReport(what, matches, from, timeoutMs) {
    const startedAt = Date.now();
    await Promise.all(items.map((item, i) => waitFor(
      () => item.seen.slice(from[i]).some(matches),
      `${what} from the item sampled at ${item.samplingInterval} ms (seen ${JSON.stringify(item.seen)})`,
      timeoutMs,
    )));
    return Date.now() - startedAt;
  }

  const marks = () => items.map((item) => item.seen.length);

  test("every item reports changes on the device, the outage and the return", async () => {
    // Counted from each item's first notification: on a loaded machine the first items report
    // while the last ones are still being created.
    await allReport("the first value", ([status, value]) => status === "Good" && value === 1, items.map(() => 0),
      10000);

    for (const value of [2, 3]) {
      const from = marks();
      await device.set(UNIT, "hr", 0, INTERVALS.map(() => value));
      await allReport(`the change to ${value}`, ([status, v]) => status === "Good" && v === value, from,
        CHANGE_WITHIN_MS);
    }

    let from = marks();
    await device.child.kill();
    await allReport("the outage", ([status]) => status !== "Good", from, OUTAGE_WITHIN_MS);

    from = marks();
    device = await startTcpDevice({ units: [UNIT], port: devicePort, logFile: peerLog(dir, "pymodbus-2") });
    await device.set(UNIT, "hr", 0, INTERVALS.map(() => 4));
    await allReport("the value after the return", ([status, value]) => status === "Good" && value === 4, from,
      RETURN_WITHIN_MS);
    assert.equal(gateway.startCount, 1, "the gateway was not restarted");
  });
});
