"use strict";
// A monitored item of an OPC UA subscription follows changes made on the device.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession } = require("./lib/opcua");
const { numberRegisters } = require("./lib/registers");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, waitFor } = require("./lib/util");

const UNIT = 1;

describe("subscription", () => {
  let dir;
  let device;
  let gateway;
  let opened;
  let subscription;

  before(async () => {
    dir = makeWorkdir("subscription");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(UNIT, device.port, {
        holdingRegisters: {
          variables: [
            { name: "Speed", dataType: "UInt16", offset: 0 },
            { name: "Temperature", dataType: "Float", offset: 10 },
          ],
        },
        outputCoils: { variables: [{ name: "Run", offset: 3 }] },
      }),
    ]));
    opened = await openSession(port, dir);
    subscription = await opened.session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: 20,
      maxNotificationsPerPublish: 100,
      publishingEnabled: true,
      priority: 1,
    });
  });

  after(async () => {
    await subscription?.terminate().catch(() => {});
    await opened?.close();
    await gateway?.stop();
    await device?.stop();
  });

  // Monitors a variable; returns a function that waits for a notified value.
  async function monitor(nodeId) {
    const seen = [];
    const item = await subscription.monitor(
      { nodeId, attributeId: opcua.AttributeIds.Value },
      { samplingInterval: 100, discardOldest: true, queueSize: 10 },
      opcua.TimestampsToReturn.Both,
    );
    item.on("changed", (dataValue) => seen.push(dataValue));
    return {
      seen,
      waitForValue: (matches, what) => waitFor(
        () => seen.some((dv) => dv.statusCode.name === "Good" && matches(dv.value.value)),
        `notification of ${what} for ${nodeId} (seen ${JSON.stringify(seen.map((dv) => [dv.statusCode.name, dv.value.value]))})`,
        10000,
      ),
      terminate: () => item.terminate(),
    };
  }

  test("a holding register changed on the device is notified", async () => {
    await device.set(UNIT, "hr", 0, [100]);
    const item = await monitor("ns=1;s=1_or00000");
    await item.waitForValue((v) => v === 100, "the initial value 100");
    await device.set(UNIT, "hr", 0, [4242]);
    await item.waitForValue((v) => v === 4242, "the changed value 4242");
    await device.set(UNIT, "hr", 0, [7]);
    await item.waitForValue((v) => v === 7, "the changed value 7");
    await item.terminate();
  });

  test("a Float and a coil changed on the device are notified", async () => {
    const temperature = await monitor("ns=1;s=1_or00010");
    const run = await monitor("ns=1;s=1_oc00003");
    await run.waitForValue((v) => v === false, "the initial coil state");
    await device.set(UNIT, "hr", 10, numberRegisters("Float", 21.5));
    await device.set(UNIT, "co", 3, [1]);
    await temperature.waitForValue((v) => v === 21.5, "21.5");
    await run.waitForValue((v) => v === true, "the coil switched on");
    assert.ok(run.seen.every((dv) => dv.value.dataType === opcua.DataType.Boolean));
    await temperature.terminate();
    await run.terminate();
  });
});
