"use strict";
// The gateway as a process: start-up, restart and stop by marker files, configuration
// file changes and signals, exit statuses.
const { describe, test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { Gateway } = require("./lib/gateway");
const { serverSection, tcpDevice, configText, writeConfig } = require("./lib/config");
const { openSession, browseChildren } = require("./lib/opcua");
const { startGateway, makeWorkdir } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const BANNER = "Modbus OPC UA Server 1.0.1.217";

describe("process", { concurrency: true }, () => {
  const gateways = [];
  after(async () => {
    for (const gateway of gateways) await gateway.stop();
  });

  test("a configuration file that cannot be loaded ends the process with status 255", async () => {
    const dir = makeWorkdir("process-bad-config");
    writeConfig(dir, "{ \"server\": { \"port\": 4840, } ");
    const gateway = new Gateway(dir).start();
    gateways.push(gateway);
    const { code } = await gateway.waitExit(20000);
    assert.equal(code, 255);
    assert.ok(gateway.child.stdoutText.startsWith(`${BANNER}\n`), "banner first");
    assert.match(gateway.child.stderrText,
      /Failed to load server configuration from file \.\/data\/config\.json, error: \[Failed to parse configuration string\]/);
  });

  test("the interrupt signal stops the server in order with status 0", async () => {
    const dir = makeWorkdir("process-sigint");
    const gateway = await startGateway(dir, configText(serverSection(await freePort()), []));
    gateways.push(gateway);
    gateway.child.signal("SIGINT");
    const { code, signal } = await gateway.waitExit(20000);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.match(gateway.child.stderrText, /Received signal 2 \[interrupt \(Ctrl\+C\)\] in thread \d+, set exit flag\./);
  });

  test("without a configuration file the default one is made; the exit marker stops the process with status 0", async () => {
    const dir = makeWorkdir("process-exit-marker");
    const port = await freePort();
    const gateway = new Gateway(dir, {
      env: {
        RVXUAS_PORT: String(port),
        RVXUAS_HOST: "127.0.0.1",
        RVXUAS_ENABLE_NONE_SECURE_ENDPOINT: "true",
      },
    }).start();
    gateways.push(gateway);
    await gateway.waitStarted();
    assert.match(gateway.child.stdoutText,
      /ServerConfig: configuration file \.\/data\/config\.json does not exist, creating\./);
    const saved = JSON.parse(fs.readFileSync(gateway.dataPath("config.json"), "utf8"));
    assert.equal(saved.server.port, 4840, "the file keeps its own port; the override applies to the running server");

    // The environment overrides took effect: port, host name and None sessions.
    const opened = await openSession(port, dir);
    try {
      const groups = (await browseChildren(opened.session, "ns=1;s=Modbus Device")).map((r) => r.nodeId.toString());
      assert.ok(groups.includes("ns=1;s=holdingResisters.1"), `default groups: ${groups}`);
    } finally {
      await opened.close();
    }

    const marker = gateway.dataPath("rvxuas-exit.txt");
    fs.writeFileSync(marker, "");
    const { code } = await gateway.waitExit(30000);
    assert.equal(code, 0);
    assert.equal(fs.existsSync(marker), false, "the marker is deleted");
  });

  // Checks of the watched files run every 10 seconds.
  const CHECK_BOUND_MS = 25000;

  test("the restart marker starts a new server life", async () => {
    const dir = makeWorkdir("process-restart-marker");
    const gateway = await startGateway(dir, configText(serverSection(await freePort()), []));
    gateways.push(gateway);
    const marker = gateway.dataPath("rvxuas-restart.txt");
    fs.writeFileSync(marker, "");
    await gateway.waitStarted({ count: 2, timeoutMs: CHECK_BOUND_MS });
    assert.equal(fs.existsSync(marker), false, "the marker is deleted");
    assert.ok(gateway.child.isRunning);
  });

  test("a changed configuration file restarts the server with its content", async () => {
    const dir = makeWorkdir("process-config-change");
    const port = await freePort();
    const server = serverSection(port, { enableNoneSecureEndpoint: true });
    // Only the device's name matters here; nothing listens on its port.
    const gateway = await startGateway(dir, configText(server, [tcpDevice(1, 1, { name: "Before" })]));
    gateways.push(gateway);
    // Rewritten at once, within the second it was read in.
    writeConfig(dir, configText(server, [tcpDevice(1, 1, { name: "After" })]));
    await gateway.waitStarted({ count: 2, timeoutMs: CHECK_BOUND_MS });
    const opened = await openSession(port, dir);
    try {
      const devices = (await browseChildren(opened.session, "ns=1;s=DeviceSet")).map((r) => r.browseName.toString());
      assert.deepEqual(devices, ["1:After"]);
    } finally {
      await opened.close();
    }
  });
});
