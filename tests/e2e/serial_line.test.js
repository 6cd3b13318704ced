"use strict";
// Two units on one RS-485 line, as field devices with a 10 ms turnaround that may go silent, answer
// late or in pieces: the live unit stays readable and no read ever reports another register's or
// another unit's value as Good.
const fs = require("node:fs");
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, rtuDevice, configText } = require("./lib/config");
const { openSession, readValue, readGood } = require("./lib/opcua");
const { startGateway, startDevices, makeWorkdir } = require("./lib/scenario");
const { freePort, sleep } = require("./lib/util");

const REGISTERS = 8;
const valueOf = (unit, offset) => 1000 * unit + 11 * offset;
const nodeOf = (unit, offset) => `ns=1;s=${unit}_ir${String(offset).padStart(5, "0")}`;

function median(numbers) {
  const sorted = [...numbers].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

describe("units sharing one serial line", () => {
  let dir;
  let devices;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("serial-line");
    devices = await startDevices(dir, { rtuUnits: [1, 2] });
    const variables = [];
    for (let offset = 0; offset < REGISTERS; offset++) variables.push({ name: `IR${offset}`, offset, dataType: "UInt16" });
    const port = await freePort();
    // Unit 2 names another baud rate: the line keeps unit 1's, and unit 2 is still served on it.
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      rtuDevice(1, devices.line.gatewayEnd, { serialMode: "RS485", inputRegisters: { variables } }),
      rtuDevice(2, devices.line.gatewayEnd, { serialMode: "RS485", serialBaudRate: 9600, inputRegisters: { variables } }),
    ]));
    for (const unit of [1, 2]) {
      await devices.rtu.set(unit, "ir", 0, Array.from({ length: REGISTERS }, (_, offset) => valueOf(unit, offset)));
    }
    opened = await openSession(port, dir);
    for (const unit of [1, 2]) await readGood(opened.session, nodeOf(unit, 0), 15000);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await devices?.stop();
  });

  // Reads the node; a Good answer must carry the register's own value. Returns the read's
  // duration in ms and its status name.
  async function readChecked(unit, offset, history) {
    const startedAt = Date.now();
    const dv = await readValue(opened.session, nodeOf(unit, offset));
    const ms = Date.now() - startedAt;
    const good = dv.statusCode.name === "Good";
    history.push(`${unit}/IR${offset}:${good ? dv.value.value : dv.statusCode.name}`);
    if (good) {
      assert.equal(dv.value.value, valueOf(unit, offset),
        `unit ${unit} IR${offset} answered Good with another value (last reads: ${history.slice(-20).join(" ")})`);
    }
    return { ms, good };
  }

  // Reads for `seconds`, back to back or every `everyMs`, cycling through the given units' registers.
  async function readFor(seconds, units, { everyMs = 0 } = {}) {
    const history = [];
    const reads = [];
    const until = Date.now() + seconds * 1000;
    for (let i = 0; Date.now() < until; i++) {
      const unit = units[i % units.length];
      const startedAt = Date.now();
      reads.push({ unit, ...(await readChecked(unit, i % REGISTERS, history)) });
      if (everyMs) await sleep(Math.max(0, everyMs - (Date.now() - startedAt)));
    }
    return reads;
  }

  test("the line runs with the first unit's settings and names the unit that differs once", () => {
    const log = fs.readFileSync(gateway.dataPath("logs", "rvx-log.txt"), "utf8");
    const differs = log.split("\n").filter((line) => line.includes("name other line settings"));
    assert.equal(differs.length, 1, log);
    assert.match(differs[0], /units 2 on serial device .* than unit 1; the line runs with unit 1's: 19200 baud/);
  });

  test("a silent unit leaves the other one Good and quick, polled every 100 ms and back to back", async () => {
    await devices.rtu.unitAnswers(2, { silent: true });
    const first = await readValue(opened.session, nodeOf(2, 0));
    assert.equal(first.statusCode.name, "BadCommunicationError");
    for (const [what, options] of [["every 100 ms", { everyMs: 100 }], ["back to back", {}]]) {
      const reads = await readFor(10, [1], options);
      assert.ok(reads.every((r) => r.good), `${what}: every read of unit 1 is Good`);
      const ms = median(reads.map((r) => r.ms));
      console.log(`silent unit 2, unit 1 read ${what}: median ${ms} ms, slowest ${Math.max(...reads.map((r) => r.ms))} ms, ${reads.length} reads`);
      assert.ok(ms < 100, `${what}: median read of unit 1 took ${ms} ms (${reads.length} reads)`);
    }
    await devices.rtu.unitAnswers(2, { silent: false });
    await readGood(opened.session, nodeOf(2, 0), 30000);
  });

  test("answers 1.1, 1.3 and 1.6 s late are never taken for a later read", async () => {
    await devices.rtu.unitAnswers(1, { late: [1.1, 1.3, 1.6] });
    await readFor(15, [1]);
    // A unit that failed is tried again after a pause while the other unit holds the line.
    await readGood(opened.session, nodeOf(1, 0), 30000);
    const reads = await readFor(2, [1]);
    assert.ok(reads.every((r) => r.good), "reads are Good again afterwards");
  });

  test("a unit answering late at random never gives its answers to the other unit", async () => {
    await devices.rtu.unitAnswers(2, { random: { share: 0.3, min: 0.6, max: 1.6 } });
    const reads = await readFor(20, [1, 2]);
    await devices.rtu.unitAnswers(2, { random: null });
    for (const unit of [1, 2]) {
      const mine = reads.filter((r) => r.unit === unit);
      console.log(`unit 2 late at random: unit ${unit} ${mine.filter((r) => r.good).length} of ${mine.length} reads Good`);
    }
    assert.ok(reads.some((r) => r.unit === 1 && r.good), "unit 1 is read Good meanwhile");
    await readGood(opened.session, nodeOf(2, 0), 30000);
  });

  test("an answer that comes late in pieces is discarded whole", async () => {
    for (const unit of [1, 2]) {
      await devices.rtu.unitAnswers(unit, { pieces: { delay: 0.7, split: 3, gap: 1.0 } });
      await readFor(6, [1, 2]);
      const reads = await readFor(2, [1, 2]);
      assert.ok(reads.every((r) => r.good), `unit ${unit} in pieces: reads are Good again afterwards`);
    }
  });
});
