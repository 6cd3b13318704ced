"use strict";
// A monitored item of an OPC UA subscription follows changes made on the device, also after
// another session has taken the subscription over.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession } = require("./lib/opcua");
const { numberRegisters } = require("./lib/registers");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, sleep, waitFor, withTimeout } = require("./lib/util");

const UNIT = 1;

describe("subscription", () => {
  let dir;
  let device;
  let port;
  let gateway;
  let opened;
  let subscription;

  before(async () => {
    dir = makeWorkdir("subscription");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
    port = await freePort();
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

  // Publishes on `session` until a data change arrives; returns its items' values, oldest first.
  async function nextDataChange(session, acknowledgements) {
    const publish = (request) => new Promise((resolve, reject) => {
      session.publish(request, (err, response) => (err ? reject(err) : resolve(response)));
    });
    for (;;) {
      const response = await withTimeout(publish({ subscriptionAcknowledgements: acknowledgements.splice(0) }), 10000,
        "publish");
      const message = response.notificationMessage;
      if (message.notificationData?.length) {
        acknowledgements.push({ subscriptionId: response.subscriptionId, sequenceNumber: message.sequenceNumber });
      }
      const changes = (message.notificationData ?? []).filter((n) => n instanceof opcua.DataChangeNotification);
      if (changes.length) return changes.flatMap((n) => n.monitoredItems.map((item) => item.value));
    }
  }

  test("a subscription taken over by a new session goes on with the device's values", async () => {
    await device.set(UNIT, "hr", 0, [1234]);
    const first = await openSession(port, dir, { name: "transfer" });
    let second = null;
    try {
      const held = await first.session.createSubscription2({
        requestedPublishingInterval: 100,
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 20,
        publishingEnabled: true,
      });
      const item = await held.monitor(
        { nodeId: "ns=1;s=1_or00000", attributeId: opcua.AttributeIds.Value },
        { samplingInterval: 100, discardOldest: true, queueSize: 10 },
        opcua.TimestampsToReturn.Both,
      );
      const seen = [];
      item.on("changed", (dv) => seen.push(dv));
      await waitFor(() => seen.some((dv) => dv.statusCode.name === "Good" && dv.value.value === 1234),
        "the value 1234 before the session closes", 10000);

      // Closed without deleting its subscriptions: the subscription waits for another session.
      await first.session.close(false);
      await sleep(1000);
      second = await first.client.createSession();
      await device.takeReads();
      const transfer = await second.transferSubscriptions({ subscriptionIds: [held.subscriptionId], sendInitialValues: true });
      assert.deepEqual(transfer.results.map((r) => r.statusCode.name), ["Good"]);

      const acknowledgements = [];
      const [value] = await nextDataChange(second, acknowledgements);
      const shown = `${value.statusCode.name} ${opcua.DataType[value.value.dataType]} ${value.value.value}`;
      if (value.statusCode.name === "Good") {
        assert.equal(value.value.dataType, opcua.DataType.UInt16, shown);
        assert.equal(value.value.value, 1234, shown);
      } else {
        assert.match(value.statusCode.name, /^Bad/, shown);
      }

      // The subscription goes on sampling the device for its new session.
      await device.set(UNIT, "hr", 0, [4321]);
      let latest = value;
      const deadline = Date.now() + 10000;
      while (!(latest.statusCode.name === "Good" && latest.value.value === 4321) && Date.now() < deadline) {
        latest = (await nextDataChange(second, acknowledgements)).pop();
      }
      assert.equal(latest.value.value, 4321, "the change made on the device after the transfer");
      const reads = (await device.takeReads()).filter((r) => r.function === 3 && r.address === 0);
      assert.ok(reads.length > 0, "the device was read while the new session held the subscription");
    } finally {
      await second?.close(true).catch(() => {});
      await first.client.disconnect().catch(() => {});
    }
  });
});
