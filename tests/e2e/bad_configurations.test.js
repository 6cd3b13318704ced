"use strict";
// Configurations that no peer could use, or that would expand beyond the machine. Uploaded, each
// is answered with the reader's error while the gateway serves on as before; as the configuration
// file at start, each ends the process with the reader's message, never with an abort.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { serverSection, tcpDevice, configText, writeConfig } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, readGood, callMethod } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { Gateway } = require("./lib/gateway");
const { freePort } = require("./lib/util");

const UNIT = 1;
const FULL_GROUP = { variables: [{ name: "V", number: 65535 }] };
const FULL_GROUPS = {
  inputCoils: FULL_GROUP,
  outputCoils: FULL_GROUP,
  inputRegisters: FULL_GROUP,
  holdingRegisters: FULL_GROUP,
};

function residentKilobytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

describe("configurations that cannot be served", () => {
  let dir;
  let first;
  let second;
  let port;
  let gateway;
  let opened;
  let servedText;

  const server = (settings = {}) => ({ ...serverSection(port, { enableNoneSecureEndpoint: true }), ...settings });
  const deviceA = () => tcpDevice(UNIT, first.port, {
    name: "A",
    holdingRegisters: { variables: [{ name: "Level", offset: 0 }] },
  });

  // Each bad text with the reader's message about it.
  function badTexts() {
    const tenFullDevices = Array.from({ length: 10 }, (_, i) => tcpDevice(i + 1, first.port, FULL_GROUPS));
    const hundredIndexes = "[index]".repeat(100);
    return [
      {
        label: "ten devices of four full groups",
        text: JSON.stringify({ server: server(), modbus: { devices: tenFullDevices } }),
        message: "the configuration expands to 2621400 variables, more than the ",
      },
      {
        label: "a hundred wide indexes in every name",
        text: configText(server(), [tcpDevice(UNIT, first.port, {
          holdingRegisters: { variables: [{ name: hundredIndexes, indexFormat: "{:255}", number: 65535 }] },
        })]),
        message: 'device 1 "Device 1" holdingRegisters entry 1: its names may be longer than 512 bytes]',
      },
      {
        label: "a unit id libmodbus refuses",
        text: configText(server(), [deviceA(), tcpDevice(300, first.port)]),
        message: 'device 2 "Device 300": unit id 300 is outside 0 to 247 and 255 of a TCP device]',
      },
      {
        label: "a server port beyond 65535",
        text: configText(server({ port: 87947 }), [deviceA()]),
        message: "server: port 87947 is outside 1 to 65535]",
      },
      {
        label: "a device port beyond 65535",
        text: configText(server(), [deviceA(), tcpDevice(2, 70000)]),
        message: 'device 2 "Device 2": port 70000 is outside 0 to 65535]',
      },
      {
        label: "a receive buffer too small for one chunk",
        text: configText(server({ receiveBufferSize: 100 }), [deviceA()]),
        message: "server: receiveBufferSize 100 is below 8192 bytes]",
      },
      // Read as absent, the port would fall back to 4840: such an upload would not run as sent. A
      // file is read as it is (with a warning line), so these are refused as uploads only.
      {
        label: "a server port with a fraction",
        text: configText(server(), [deviceA()]).replace(`"port": ${port},`, `"port": ${port}.0,`),
        message: 'server: "port" holds a number with a fraction or an exponent, not an unsigned integer]',
        uploadOnly: true,
      },
      {
        label: "a root key in another case",
        text: configText(server(), [deviceA()]).replace('"server":', '"Server":'),
        message: 'the root object: "Server" differs from "server" only in case]',
        uploadOnly: true,
      },
      {
        label: "two TCP devices on one unit id",
        text: configText(server(), [deviceA(), tcpDevice(UNIT, second.port, {
          name: "B",
          holdingRegisters: { variables: [{ name: "Level", offset: 0 }] },
        })]),
        message: 'device 2 "B": unit id 1 is the unit id of device 1 "A" already]',
      },
    ];
  }

  async function call(method, inputArguments = []) {
    const result = await callMethod(opened.session, method, inputArguments);
    assert.equal(result.statusCode.name, "Good", `${method} itself succeeds`);
    return result.outputArguments[0].value;
  }

  async function readLevel() {
    return (await readGood(opened.session, `ns=1;s=${UNIT}_or00000`)).value.value;
  }

  before(async () => {
    dir = makeWorkdir("bad-configurations");
    first = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus-first") });
    second = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus-second") });
    await first.set(UNIT, "hr", 0, [111]);
    await second.set(UNIT, "hr", 0, [222]);
    port = await freePort();
    servedText = configText(server(), [deviceA()]);
    gateway = await startGateway(dir, servedText);
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await first?.stop();
    await second?.stop();
  });

  test("each upload is refused with the reader's error and the server serves on as before", async () => {
    assert.equal(await readLevel(), 111);
    const before = residentKilobytes(gateway.child.pid);
    for (const bad of badTexts()) {
      const sent = Date.now();
      const result = await call("ns=1;s=SetConfiguration",
        [new opcua.Variant({ dataType: opcua.DataType.String, value: bad.text })]);
      assert.ok(Date.now() - sent < 10000, `${bad.label} is refused at once`);
      assert.ok(result.startsWith(`Failed to parse configuration settings, error: [${bad.message}`),
        `${bad.label}: ${result}`);
      assert.equal(await call("ns=1;s=GetConfiguration"), servedText, bad.label);
      assert.equal(fs.readFileSync(gateway.dataPath("config.json"), "utf8"), servedText, bad.label);
      assert.ok(gateway.child.isRunning, bad.label);
      // The first device's variable answers with the first device's registers only.
      assert.equal(await readLevel(), 111, bad.label);
    }
    assert.equal(gateway.child.countInStdout("UaServer: stopped"), 0, "no upload restarted the server");
    assert.ok(residentKilobytes(gateway.child.pid) < before + 16 * 1024, "the refusals leave memory as it was");
  });

  test("as the configuration file at start, each ends the process with the reader's message", async () => {
    for (const bad of badTexts().filter((text) => !text.uploadOnly)) {
      const startDir = makeWorkdir("refusals-start");
      writeConfig(startDir, bad.text);
      const refused = new Gateway(startDir, { name: "rvx-refused" }).start();
      const exit = await refused.waitExit(30000);
      assert.deepEqual(exit, { code: 255, signal: null }, `${bad.label}\n${refused.child.tail()}`);
      assert.ok(refused.child.stderrText.includes(
        "Failed to load server configuration from file ./data/config.json, error: [Failed to parse configuration " +
        `settings, error: [${bad.message}`), `${bad.label}\n${refused.child.stderrText}`);
      assert.equal(fs.readFileSync(path.join(startDir, "data", "config.json"), "utf8"), bad.text, bad.label);
    }
  });
});
