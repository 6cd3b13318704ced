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

  // The next `count` requests over Modbus are answered `seconds` late; the device takes
  // nothing else meanwhile.
  async answerLate(count, seconds) {
    await this.request({ op: "late", count, seconds });
  }

  // RTU: how one unit answers from now on (see peers/modbus_peer.py): { silent }, { late: [s, ...] },
  // { random: { share, min, max } | null }, { pieces: { delay, split, gap } }.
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

async function startRtuDevice({ units, tty, baud = 19200, logFile }) {
  const peer = new ModbusPeer("pymodbus-rtu", ["--units", units.join(","), "--rtu", tty, "--baud", String(baud)], logFile);
  await peer.listening();
  return peer;
}

// A TCP port on which a connection attempt never completes.
async function startFullListener(logFile) {
  const child = new Child("full-listener", PYTHON, [path.join(__dirname, "..", "peers", "full_listener.py")], { logFile });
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

// A pair of connected pseudo terminals; the two links name its ends.
async function startSerialLine(dir) {
  const gatewayEnd = path.join(dir, "tty-gateway");
  const deviceEnd = path.join(dir, "tty-device");
  const child = new Child("socat", "socat", [
    "-d", "-d",
    `pty,raw,echo=0,link=${gatewayEnd}`,
    `pty,raw,echo=0,link=${deviceEnd}`,
  ], { logFile: path.join(dir, "socat.log") });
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

module.exports = { startTcpDevice, startRtuDevice, startSerialLine, startCountingRelay, startFullListener };
