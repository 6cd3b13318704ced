"use strict";
// The Modbus side of a test: pymodbus servers driven over their JSON line channel,
// and the pty pair that carries Modbus RTU.
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { Child, PYTHON } = require("./processes");
const { waitFor } = require("./util");

const PEER = path.join(__dirname, "..", "peers", "modbus_peer.py");

class ModbusPeer {
  constructor(name, args, logFile) {
    this.child = new Child(name, PYTHON, [PEER, ...args], { logFile });
    this.nextId = 1;
    this.pending = new Map();
    this.lineBuffer = "";
    this.announced = null;
    this.child.proc.stdout.on("data", (text) => this.takeLines(text));
  }

  takeLines(text) {
    this.lineBuffer += text;
    let end;
    while ((end = this.lineBuffer.indexOf("\n")) >= 0) {
      const line = this.lineBuffer.slice(0, end).trim();
      this.lineBuffer = this.lineBuffer.slice(end + 1);
      if (!line) continue;
      const message = JSON.parse(line);
      if (message.event === "listening") {
        this.announced = message;
      } else if (this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.ok) resolve(message);
        else reject(new Error(`${this.child.name}: ${message.error}`));
      }
    }
    this.child.notify();
  }

  async listening(timeoutMs = 15000) {
    return this.child.waitUntil(() => this.announced, "listening announcement", timeoutMs);
  }

  request(body, timeoutMs = 5000) {
    if (!this.child.isRunning) return Promise.reject(new Error(`${this.child.name} is not running`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${this.child.name}: no answer to ${JSON.stringify(body)}`));
      }, timeoutMs);
      this.pending.set(id, {
        resolve: (m) => { clearTimeout(timer); resolve(m); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.child.proc.stdin.write(`${JSON.stringify({ id, ...body })}\n`);
    });
  }

  // area: "co" coils, "di" discrete inputs, "hr" holding registers, "ir" input registers
  async set(unit, area, address, values) {
    await this.request({ op: "set", unit, area, address, values });
  }

  async get(unit, area, address, count) {
    return (await this.request({ op: "get", unit, area, address, count })).values;
  }

  // Requests that touch these addresses of the unit's area are answered with exception 02.
  async refuse(unit, area, addresses) {
    await this.request({ op: "refuse", unit, area, addresses });
  }

  // The next `count` requests over Modbus are answered `seconds` late; the device takes
  // nothing else meanwhile.
  async answerLate(count, seconds) {
    await this.request({ op: "late", count, seconds });
  }

  // RTU: how one unit answers from now on (see peers/modbus_peer.py): { silent }, { late: [s, ...] },
  // { random: { share, min, max } | null }, { pieces: { delay, split, gap } }, { turnaround: s },
  // { byteSeconds: s | null }.
  async unitAnswers(unit, behaviour) {
    await this.request({ op: "unit", unit, ...behaviour });
  }

  // The writes that arrived over Modbus since the last call, oldest first.
  async takeWrites() {
    return (await this.request({ op: "writes" })).writes;
  }

  // The reads that arrived over Modbus since the last call, oldest first.
  async takeReads() {
    return (await this.request({ op: "reads" })).reads;
  }

  async stop() {
    if (!this.child.isRunning) return;
    this.child.proc.stdin.end();
    try {
      await this.child.waitExit(3000);
    } catch {
      await this.child.kill();
    }
  }
}

async function startTcpDevice({ units, port = 0, logFile }) {
  const peer = new ModbusPeer("pymodbus-tcp", ["--units", units.join(","), "--tcp-port", String(port)], logFile);
  peer.port = (await peer.listening()).port;
  return peer;
}

// The line runs at its real rate: `baud` with `parity` ("N", "E" or "O") and 8 data bits, 1 stop bit.
async function startRtuDevice({ units, tty, baud = 19200, parity = "N", logFile }) {
  const peer = new ModbusPeer("pymodbus-rtu",
    ["--units", units.join(","), "--rtu", tty, "--baud", String(baud), "--parity", parity], logFile);
  await peer.listening();
  return peer;
}

// A peer that announces {"event": "listening", "port": N} on its first line and holds the port
// until it is stopped.
async function startAnnouncingPeer(name, script, args, logFile) {
  const child = new Child(name, PYTHON, [path.join(__dirname, "..", "peers", script), ...args], { logFile });
  let announced = null;
  let text = "";
  child.proc.stdout.on("data", (chunk) => {
    text += chunk;
    const end = text.indexOf("\n");
    if (end >= 0 && !announced) announced = JSON.parse(text.slice(0, end));
    child.notify();
  });
  await child.waitUntil(() => announced, "listening announcement", 15000);
  return { port: announced.port, stop: () => child.kill() };
}

// A TCP port on which a connection attempt never completes.
function startFullListener(logFile) {
  return startAnnouncingPeer("full-listener", "full_listener.py", [], logFile);
}

// A Modbus TCP device that takes connections and answers a byte every `byteSeconds`, or never (0).
function startSlowTcpDevice(byteSeconds, logFile) {
  return startAnnouncingPeer("slow-tcp-device", "slow_tcp_device.py", ["--byte-seconds", String(byteSeconds)], logFile);
}

// A pair of connected pseudo terminals; the two links name its ends (`name` tells several apart).
async function startSerialLine(dir, name = "tty") {
  const gatewayEnd = path.join(dir, `${name}-gateway`);
  const deviceEnd = path.join(dir, `${name}-device`);
  const child = new Child("socat", "socat", [
    "-d", "-d",
    `pty,raw,echo=0,link=${gatewayEnd}`,
    `pty,raw,echo=0,link=${deviceEnd}`,
  ], { logFile: path.join(dir, `socat-${name}.log`) });
  await waitFor(() => fs.existsSync(gatewayEnd) && fs.existsSync(deviceEnd), "socat pty links", 10000,
    () => child.tail());
  return { gatewayEnd, deviceEnd, stop: () => child.kill() };
}

// A TCP relay in front of a device that counts the connections made through it, so a test
// sees every connection the device would see.
function startCountingRelay(targetPort) {
  const sockets = new Set();
  const relay = { port: 0, connections: 0 };
  const server = net.createServer((incoming) => {
    relay.connections++;
    const outgoing = net.connect(targetPort, "127.0.0.1");
    for (const [from, to] of [[incoming, outgoing], [outgoing, incoming]]) {
      sockets.add(from);
      from.pipe(to);
      from.on("error", () => to.destroy());
      from.on("close", () => { sockets.delete(from); to.destroy(); });
    }
  });
  relay.stop = () => new Promise((resolve) => {
    for (const socket of sockets) socket.destroy();
    server.close(() => resolve());
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      relay.port = server.address().port;
      resolve(relay);
    });
  });
}

module.exports = {
  startTcpDevice, startRtuDevice, startSerialLine, startCountingRelay, startFullListener, startSlowTcpDevice,
};
