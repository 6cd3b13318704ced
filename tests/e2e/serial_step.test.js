"use strict";
// A Modbus RTU answer names no register: an answer that comes after its request timed out must
// never be taken for a later request's.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, rtuDevice, configText } = require("./lib/config");
const { openSession, readValue, readGood } = require("./lib/opcua");
const { startGateway, startDevices, makeWorkdir } = require("./lib/scenario");
const { freePort, sleep } = require("./lib/util");

const UNIT = 3;
const REGISTERS = 10;
const READ_PERIOD_MS = 150;
const valueOf = (offset) => 1000 + 111 * offset;
const nodeOf = (offset) => `ns=1;s=${UNIT}_ir${String(offset).padStart(5, "0")}`;

describe("RTU line in step", () => {
  let dir;
  let devices;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("serial-step");
    devices = await startDevices(dir, { rtuUnits: [UNIT] });
    const variables = [];
    for (let offset = 0; offset < REGISTERS; offset++) variables.push({ name: `IR${offset}`, offset, dataType: "UInt16" });
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      rtuDevice(UNIT, devices.line.gatewayEnd, { inputRegisters: { variables } }),
    ]));
    await devices.rtu.set(UNIT, "ir", 0, Array.from({ length: REGISTERS }, (_, offset) => valueOf(offset)));
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await devices?.stop();
  });

  // Reads the registers in turn from IR7 on, one every 150 ms as a client polling them would; every
  // Good answer must carry the register's own value, and the last two rounds must all be right: the
  // unit that timed out is down (its reads answered at once) until the connection thread's test
  // read finds it answering, which takes the drain of the late answer and a pass, about 2 s.
  async function readRounds(what) {
    const startedAt = Date.now();
    const outcomes = [];
    for (let i = 0; i < 4 * REGISTERS; i++) {
      const offset = (7 + i) % REGISTERS;
      const readAt = Date.now();
      const dv = await readValue(opened.session, nodeOf(offset));
      await sleep(Math.max(0, READ_PERIOD_MS - (Date.now() - readAt)));
      const good = dv.statusCode.name === "Good";
      outcomes.push(`IR${offset}:${good ? dv.value.value : dv.statusCode.name}`);
      if (good) {
        assert.equal(dv.value.value, valueOf(offset),
          `${what}: IR${offset} answered Good with another register's value (reads: ${outcomes.join(" ")})`);
      }
    }
    assert.ok(Date.now() - startedAt >= 500, `${what}: the late answer held up a read`);
    const lastRounds = outcomes.slice(-2 * REGISTERS);
    assert.ok(lastRounds.every((outcome, i) => outcome === `IR${(7 + i) % REGISTERS}:${valueOf((7 + i) % REGISTERS)}`),
      `${what}: every read is right again within a few reads (reads: ${outcomes.join(" ")})`);
  }

  test("an answer after the time-out is never taken for another register's", async () => {
    for (let offset = 0; offset < REGISTERS; offset++) {
      assert.equal((await readGood(opened.session, nodeOf(offset), 15000)).value.value, valueOf(offset));
    }
    // The device answers the next request (IR7, not the register a reconnect test-reads) 0.2 s
    // after the gateway's 0.5 s time-out, and takes the requests sent meanwhile afterwards. The
    // first time the gateway reconnects in between; right after that it only tries again.
    await devices.rtu.answerLate(1, 0.7);
    await readRounds("late answer with a reconnect");
    await devices.rtu.answerLate(1, 0.7);
    await readRounds("late answer soon after");
  });
});
