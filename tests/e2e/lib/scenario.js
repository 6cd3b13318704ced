"use strict";
// A gateway in a fresh working folder with a configuration of the test's own,
// and the Modbus devices it talks to.
const path = require("node:path");
const { Gateway } = require("./gateway");
const { writeConfig } = require("./config");
const { startTcpDevice, startRtuDevice, startSerialLine } = require("./modbus");
const { makeWorkdir } = require("./workspace");

// Writes the configuration text and starts the gateway; resolves once it serves.
async function startGateway(dir, text, { env = {}, name } = {}) {
  writeConfig(dir, text);
  const gateway = new Gateway(dir, { env, name }).start();
  await gateway.waitStarted();
  return gateway;
}

function peerLog(dir, name) {
  return path.join(dir, `${name}.log`);
}

// A TCP device serving tcpUnits and, on a fresh pty pair, an RTU device serving rtuUnits on a line
// of `line` ({ baud, parity }, 19200 8N1 by default).
async function startDevices(dir, { tcpUnits = null, rtuUnits = null, line = {} }) {
  const devices = { tcp: null, line: null, rtu: null };
  if (tcpUnits) devices.tcp = await startTcpDevice({ units: tcpUnits, logFile: peerLog(dir, "pymodbus-tcp") });
  if (rtuUnits) {
    devices.line = await startSerialLine(dir);
    devices.rtu = await startRtuDevice({ units: rtuUnits, tty: devices.line.deviceEnd, ...line, logFile: peerLog(dir, "pymodbus-rtu") });
  }
  devices.stop = async () => {
    await devices.rtu?.stop();
    await devices.tcp?.stop();
    await devices.line?.stop();
  };
  return devices;
}

module.exports = { startGateway, startDevices, makeWorkdir, peerLog };
