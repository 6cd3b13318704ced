"use strict";
// Values a variable cannot take, and variables their own configuration makes unreadable: the
// client gets the refusal, the device keeps its connection; coils follow the value written.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice, startCountingRelay } = require("./lib/modbus");
const { opcua, openSession, readGood, writeValue } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const UNIT = 1;

describe("refusals and coils", () => {
  let dir;
  let device;
  let relay;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("refusals");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
    relay = await startCountingRelay(device.port);
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(UNIT, relay.port, {
        outputCoils: {
          variables: [
            { name: "FromFloat", offset: 0, dataType: "Float" },
            { name: "FromUInt16", offset: 1, dataType: "UInt16" },
            { name: "FromInt32", offset: 2, dataType: "Int32" },
            { name: "FromString", offset: 3, dataType: "String" },
          ],
        },
        holdingRegisters: {
          variables: [
            // The reader takes a Boolean among holding registers; it has no register form.
            { name: "Flag", offset: 0, dataType: "Boolean" },
            { name: "Level", offset: 1, dataType: "UInt16" },
            { name: "Label", offset: 2, dataType: "String", length: 4 },
          ],
        },
      }),
    ]));
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await relay?.stop();
    await device?.stop();
  });

  test("a coil written from another data type is ON for non-zero numbers and non-empty texts", async () => {
    const cases = [
      { node: "ns=1;s=1_oc00000", dataType: opcua.DataType.Float, value: 1.0, on: true },
      { node: "ns=1;s=1_oc00001", dataType: opcua.DataType.UInt16, value: 256, on: true },
      { node: "ns=1;s=1_oc00002", dataType: opcua.DataType.Int32, value: 0, on: false },
      { node: "ns=1;s=1_oc00003", dataType: opcua.DataType.String, value: "on", on: true },
    ];
    await readGood(opened.session, cases[0].node);
    for (const [i, c] of cases.entries()) {
      await device.set(UNIT, "co", i, [c.on ? 0 : 1]);
      assert.equal((await writeValue(opened.session, c.node, c.dataType, c.value)).name, "Good", c.node);
      assert.deepEqual(await device.get(UNIT, "co", i, 1), [c.on ? 1 : 0], `${c.node} written with ${c.value}`);
    }
  });

  test("a variable its configuration refuses leaves the device's link alone", async () => {
    await device.set(UNIT, "hr", 1, [4321]);
    await readGood(opened.session, "ns=1;s=1_or00001");
    const connections = relay.connections;
    for (let i = 0; i < 20; i++) {
      const [flag, level] = await opened.session.read([
        { nodeId: "ns=1;s=1_or00000", attributeId: opcua.AttributeIds.Value },
        { nodeId: "ns=1;s=1_or00001", attributeId: opcua.AttributeIds.Value },
      ]);
      assert.equal(flag.statusCode.name, "BadConfigurationError", `read ${i + 1}`);
      assert.equal(level.statusCode.name, "Good", `read ${i + 1}`);
      assert.equal(level.value.value, 4321);
    }
    // A value too long for the variable is refused the same way.
    assert.equal((await writeValue(opened.session, "ns=1;s=1_or00002", opcua.DataType.String, "12345")).name,
      "BadOutOfRange");
    assert.equal((await writeValue(opened.session, "ns=1;s=1_or00001", opcua.DataType.UInt16, 7)).name, "Good");
    assert.deepEqual(await device.get(UNIT, "hr", 1, 1), [7]);
    assert.equal(relay.connections, connections, "the device saw no new connection");
  });
});
