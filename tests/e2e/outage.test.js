"use strict";
// A Modbus device that goes away and comes back, while the gateway keeps running.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, readValue, readGood, writeValue } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const UNIT = 1;
const NODE = "ns=1;s=1_or00000";

describe("device outage", () => {
  let dir;
  let device;
  let devicePort;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("outage");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus-1") });
    devicePort = device.port;
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(UNIT, devicePort, { holdingRegisters: { variables: [{ name: "Level", dataType: "UInt16" }] } }),
    ]));
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await device?.stop();
  });

  test("reads fail with BadCommunicationError while the device is down and recover after", async () => {
    await device.set(UNIT, "hr", 0, [111]);
    assert.equal((await readGood(opened.session, NODE)).value.value, 111);

    await device.child.kill();
    for (let i = 0; i < 3; i++) {
      const down = await readValue(opened.session, NODE);
      assert.equal(down.statusCode.name, "BadCommunicationError", `read ${i + 1} while the device is down`);
    }
    assert.equal((await writeValue(opened.session, NODE, opcua.DataType.UInt16, 5)).name, "BadCommunicationError");

    device = await startTcpDevice({ units: [UNIT], port: devicePort, logFile: peerLog(dir, "pymodbus-2") });
    await device.set(UNIT, "hr", 0, [222]);
    assert.equal((await readGood(opened.session, NODE, 15000)).value.value, 222);

    assert.equal((await writeValue(opened.session, NODE, opcua.DataType.UInt16, 333)).name, "Good");
    assert.deepEqual(await device.get(UNIT, "hr", 0, 1), [333]);
    assert.equal(gateway.startCount, 1, "the gateway was not restarted");
  });
});
