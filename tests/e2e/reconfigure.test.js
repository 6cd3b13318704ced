"use strict";
// An uploaded configuration that moves a device to another unit id and removes others: the
// removed devices lose their connections and are no longer tried.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, readGood, callMethod } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, sleep, waitFor } = require("./lib/util");

// Established TCP connections from the gateway's process to the port.
function connectionsTo(pid, port) {
  const out = execFileSync("ss", ["-Htnp", "state", "established", `( dport = :${port} )`], { encoding: "utf8" });
  return out.split("\n").filter((line) => line.includes(`pid=${pid},`)).length;
}

describe("reconfiguration", () => {
  let dir;
  let kept;
  let removed;
  let unreachablePort;
  let port;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("reconfigure");
    kept = await startTcpDevice({ units: [1, 5], logFile: peerLog(dir, "pymodbus-kept") });
    removed = await startTcpDevice({ units: [2], logFile: peerLog(dir, "pymodbus-removed") });
    unreachablePort = await freePort();
    port = await freePort();
    const holding = { holdingRegisters: { variables: [{ name: "Level", offset: 0, dataType: "UInt16" }] } };
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(1, kept.port, { name: "Kept", ...holding }),
      tcpDevice(2, removed.port, { name: "Removed", ...holding }),
      tcpDevice(3, unreachablePort, { name: "Unreachable", ...holding }),
    ]));
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await removed?.stop();
    await kept?.stop();
  });


  // Listens on the unreachable device's port for a while; resolves with the connections made to it.
  function connectionsWhileListening(ms) {
    return new Promise((resolve, reject) => {
      let connections = 0;
      const listener = net.createServer((socket) => { connections++; socket.destroy(); });
      listener.once("error", reject);
      listener.listen(unreachablePort, "127.0.0.1", () => {
        setTimeout(() => listener.close(() => resolve(connections)), ms);
      });
    });
  }

  test("the removed devices are disconnected and no longer tried", async () => {
    const pid = gateway.child.proc.pid;
    await kept.set(1, "hr", 0, [11]);
    await kept.set(5, "hr", 0, [55]);
    await removed.set(2, "hr", 0, [22]);
    assert.equal((await readGood(opened.session, "ns=1;s=1_or00000", 15000)).value.value, 11);
    assert.equal((await readGood(opened.session, "ns=1;s=2_or00000", 15000)).value.value, 22);
    assert.equal(connectionsTo(pid, removed.port), 1);
    await sleep(1000);  // passes that try the unreachable device

    // Unit 1 becomes unit 5 of the same device; units 2 and 3 go.
    const result = await callMethod(opened.session, "ns=1;s=SetConfiguration", [new opcua.Variant({
      dataType: opcua.DataType.String,
      value: configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
        tcpDevice(5, kept.port, {
          name: "Kept", holdingRegisters: { variables: [{ name: "Level", offset: 0, dataType: "UInt16" }] },
        }),
      ]),
    })]);
    assert.equal(result.outputArguments[0].value, null, "the upload is accepted");
    await opened.close();
    opened = null;
    await gateway.waitStarted({ count: 2, timeoutMs: 30000 });
    opened = await waitFor(() => openSession(port, dir), "a session after the restart", 20000);
    assert.equal((await readGood(opened.session, "ns=1;s=5_or00000", 15000)).value.value, 55);

    await waitFor(() => connectionsTo(pid, removed.port) === 0, "the removed device's connection closed", 5000);
    // A connection pass already under way may try the unreachable device once more; a device
    // still tried would be connected within a pass once it listens.
    await sleep(500);
    assert.equal(await connectionsWhileListening(1500), 0, "the unreachable removed device is no longer tried");
    assert.equal(connectionsTo(pid, removed.port), 0, "the removed device is not connected again");

    // The log is written out when the gateway stops; an outage is logged once, at its first attempt.
    await opened.close();
    opened = null;
    await gateway.stop();
    const log = fs.readFileSync(gateway.dataPath("logs", "rvx-log.txt"), "utf8");
    assert.ok(log.includes(`ModbusClient: Connecting to 127.0.0.1:${unreachablePort}`), "the unreachable device was tried");
  });
});
