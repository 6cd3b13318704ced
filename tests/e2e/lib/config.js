"use strict";
// Configuration files for the gateway, laid out as the gateway itself writes them
// (four-space indent, "key": value), so the environment overrides can find their members.
const fs = require("node:fs");
const path = require("node:path");

function serverSection(port, settings = {}) {
  return {
    port,
    hostName: "127.0.0.1",
    endpointUrlPath: "",
    acceptAnyCertificate: false,
    enableNoneSecureEndpoint: false,
    ...settings,
    receiveBufferSize: 1048576,
    sendBufferSize: 1048576,
  };
}

function tcpDevice(unitId, port, fields = {}) {
  return { unitId, name: `Device ${unitId}`, type: "TCP", hostName: "127.0.0.1", port, ...fields };
}

function rtuDevice(unitId, tty, fields = {}) {
  return {
    unitId,
    name: `Device ${unitId}`,
    type: "RTU",
    serialMode: "RS232",
    serialDeviceName: tty,
    serialBaudRate: 19200,
    serialDataBits: 8,
    serialParity: "N",
    serialStopBits: 1,
    ...fields,
  };
}

function configText(server, devices) {
  return JSON.stringify({ server, modbus: { devices } }, null, 4);
}

function writeConfig(dir, text) {
  const file = path.join(dir, "data", "config.json");
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return file;
}

module.exports = { serverSection, tcpDevice, rtuDevice, configText, writeConfig };
