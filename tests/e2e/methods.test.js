"use strict";
// The configuration and restart methods on the Server object.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, readValue, readGood, callMethod, browseChildren } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, sleep, waitFor } = require("./lib/util");

const UNIT = 1;

describe("configuration and restart methods", () => {
  let dir;
  let device;
  let port;
  let gateway;
  let opened;
  let firstText;

  function configWith(deviceName, variables) {
    return configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(UNIT, device.port, { name: deviceName, holdingRegisters: { variables } }),
    ]);
  }

  const configFile = () => gateway.dataPath("config.json");

  async function reconnect() {
    await opened?.close();
    opened = await waitFor(() => openSession(port, dir), "new session after the restart", 20000,
      () => gateway.diagnostics());
  }

  async function readNumber(nodeId) {
    return (await readGood(opened.session, nodeId)).value.value;
  }

  async function getConfiguration() {
    const result = await callMethod(opened.session, "ns=1;s=GetConfiguration");
    assert.equal(result.statusCode.name, "Good");
    assert.equal(result.outputArguments.length, 1);
    assert.equal(result.outputArguments[0].dataType, opcua.DataType.String);
    return result.outputArguments[0].value;
  }

  async function setConfiguration(text) {
    const result = await callMethod(opened.session, "ns=1;s=SetConfiguration",
      [new opcua.Variant({ dataType: opcua.DataType.String, value: text })]);
    assert.equal(result.statusCode.name, "Good", "the call itself always succeeds");
    assert.equal(result.outputArguments.length, 1);
    assert.equal(result.outputArguments[0].dataType, opcua.DataType.String);
    return result.outputArguments[0].value;
  }

  before(async () => {
    dir = makeWorkdir("methods");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
    await device.set(UNIT, "hr", 0, [10]);
    await device.set(UNIT, "hr", 5, [50]);
    port = await freePort();
    firstText = configWith("First", [{ name: "Alpha", dataType: "UInt16", offset: 0 }]);
    gateway = await startGateway(dir, firstText);
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await device?.stop();
  });

  test("GetConfiguration returns the running configuration text", async () => {
    assert.equal(await getConfiguration(), firstText);
  });

  test("an invalid configuration is answered with the error and changes nothing", async () => {
    const result = await setConfiguration("{ \"server\": { \"port\": ");
    assert.equal(result, "Failed to parse configuration string");
    await sleep(2500);
    assert.equal(gateway.startCount, 1, "no restart");
    assert.equal(await readNumber("ns=1;s=1_or00000"), 10, "the session still works");
    assert.equal(fs.readFileSync(configFile(), "utf8"), firstText);
  });

  test("Restart restarts the server after the requested delay", async () => {
    const delayMs = 3000;
    const result = await callMethod(opened.session, "ns=1;s=Restart",
      [new opcua.Variant({ dataType: opcua.DataType.UInt32, value: delayMs })]);
    const calledAt = Date.now();
    assert.equal(result.statusCode.name, "Good");
    assert.deepEqual(result.outputArguments, []);

    await sleep(1500);
    assert.equal(gateway.startCount, 1, "not restarted before the delay");
    assert.equal(await readNumber("ns=1;s=1_or00000"), 10, "the server still answers during the delay");

    await gateway.waitStarted({ count: 2, timeoutMs: delayMs + 20000 });
    assert.ok(Date.now() - calledAt >= delayMs - 500, `restarted after ${Date.now() - calledAt} ms`);
    await reconnect();
    assert.equal(await readNumber("ns=1;s=1_or00000"), 10);
    assert.equal(await getConfiguration(), firstText);
  });

  test("a valid configuration restarts the server with it and is saved to the file", async () => {
    const newText = configWith("Second", [{ name: "Beta", dataType: "UInt16", offset: 5 }]);
    assert.equal(await setConfiguration(newText), null, "a null Result means accepted");

    await gateway.waitStarted({ count: 3, timeoutMs: 30000 });
    await waitFor(() => fs.readFileSync(configFile(), "utf8") === newText, "the uploaded text in config.json", 5000);
    await reconnect();

    assert.equal(await getConfiguration(), newText);
    const devices = (await browseChildren(opened.session, "ns=1;s=DeviceSet")).map((r) => r.browseName.toString());
    assert.deepEqual(devices, ["1:Second"]);
    assert.equal(await readNumber("ns=1;s=1_or00005"), 50);
    const gone = await readValue(opened.session, "ns=1;s=1_or00000");
    assert.equal(gone.statusCode.name, "BadNodeIdUnknown", "the old variable is gone");
  });

  test("the gateway's own save is no change of the file: the next file check starts no further life", async () => {
    const uploaded = fs.readFileSync(configFile(), "utf8");
    // The upload's life checks the file 10 s after its start.
    await sleep(12000);
    assert.equal(gateway.startCount, 3);
    assert.equal(await getConfiguration(), uploaded);
    assert.equal(await readNumber("ns=1;s=1_or00005"), 50);
  });
});
