"use strict";
// Values of every data type, read and written through OPC UA and checked in the
// registers and bits of the Modbus devices (TCP and RTU).
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { serverSection, tcpDevice, rtuDevice, configText } = require("./lib/config");
const { opcua, openSession, readValue, readGood, writeValue, toWordPair, fromWordPair } = require("./lib/opcua");
const { numberRegisters, textRegisters, registerCount } = require("./lib/registers");
const { startGateway, startDevices, makeWorkdir } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const TCP_UNIT = 7;
const RTU_UNIT = 3;

// Two values per type, with distinct bytes so that any byte or word order fault shows.
const SAMPLES = {
  Int16: [-12345, 0x1234],
  UInt16: [0xa1b2, 0xc3d4],
  Int32: [-0x12345678, 0x0a0b0c0d],
  UInt32: [0xdeadbeef, 0x01020304],
  Float: [Math.fround(-1234.5678), Math.fround(98765.4321)],
  Int64: [-0x0102030405060708n, 0x1122334455667788n],
  UInt64: [0xf1e2d3c4b5a69788n, 0x0123456789abcdefn],
  Double: [-Math.PI * 1e10, 6.02214076e23],
};

const SWITCHES = [
  {},
  { swapWords: true },
  { swapBytes: true },
  { swapWords: true, swapBytes: true },
];

const is64Bit = (type) => type === "Int64" || type === "UInt64";

function toOpcUa(type, value) {
  return is64Bit(type) ? toWordPair(value) : value;
}

function fromOpcUa(type, value) {
  return is64Bit(type) ? fromWordPair(value, type === "Int64") : value;
}

function switchesName(switches) {
  return `${switches.swapWords ? "_sw" : ""}${switches.swapBytes ? "_sb" : ""}`;
}

// Holding-register variables of the TCP device: every number type with every
// switch setting, then String and ByteString with and without swapBytes.
function numberVariables() {
  const variables = [];
  let offset = 10;
  for (const type of Object.keys(SAMPLES)) {
    for (const switches of SWITCHES) {
      variables.push({ name: `${type}${switchesName(switches)}`, dataType: type, offset, ...switches });
      offset += registerCount(type) + 2;
    }
  }
  return variables;
}

function textVariables() {
  return [
    { name: "String", dataType: "String", offset: 300, length: 5 },
    { name: "String_sb", dataType: "String", offset: 310, length: 5, swapBytes: true },
    { name: "ByteString", dataType: "ByteString", offset: 320, length: 5 },
    { name: "ByteString_sb", dataType: "ByteString", offset: 330, length: 5, swapBytes: true },
  ];
}

const nodeOf = (unit, prefix, offset) => `ns=1;s=${unit}_${prefix}${String(offset).padStart(5, "0")}`;

function config(port, tcpPort, tty) {
  return configText(serverSection(port, { acceptAnyCertificate: true }), [
    tcpDevice(TCP_UNIT, tcpPort, {
      holdingRegisters: { variables: [...numberVariables(), ...textVariables()] },
      outputCoils: { variables: [{ offset: 0, number: 4 }] },
      inputCoils: { variables: [{ offset: 0, number: 2 }] },
      inputRegisters: {
        variables: [
          { name: "In16", dataType: "Int16", offset: 0 },
          { name: "In32", dataType: "UInt32", offset: 1, swapWords: true },
          { name: "InDouble", dataType: "Double", offset: 3, swapBytes: true },
        ],
      },
    }),
    rtuDevice(RTU_UNIT, tty, {
      holdingRegisters: {
        variables: [
          { name: "Counter", dataType: "UInt32", offset: 0 },
          { name: "Ratio", dataType: "Double", offset: 2, swapWords: true },
        ],
      },
      outputCoils: { variables: [{ offset: 5 }] },
    }),
  ]);
}

function assertGood(dataValue, what) {
  assert.equal(dataValue.statusCode.name, "Good", `${what}: ${dataValue.statusCode.toString()}`);
}

describe("values", () => {
  let dir;
  let devices;
  let tcp;
  let rtu;
  let gateway;
  let opened;

  // Reads a variable and returns its value, checking status and data type.
  async function read(nodeId, dataType) {
    const dataValue = await readValue(opened.session, nodeId);
    assertGood(dataValue, `read ${nodeId}`);
    assert.equal(dataValue.value.dataType, opcua.DataType[dataType], `data type of ${nodeId}`);
    return dataValue.value.value;
  }

  async function write(nodeId, dataType, value) {
    return (await writeValue(opened.session, nodeId, opcua.DataType[dataType], value)).name;
  }

  before(async () => {
    dir = makeWorkdir("values");
    devices = await startDevices(dir, { tcpUnits: [TCP_UNIT], rtuUnits: [RTU_UNIT] });
    ({ tcp, rtu } = devices);
    const port = await freePort();
    gateway = await startGateway(dir, config(port, tcp.port, devices.line.gatewayEnd));
    opened = await openSession(port, dir, { policy: "Aes128_Sha256_RsaOaep" });
    // Both devices connected: from here on every read reaches them at once.
    await readGood(opened.session, nodeOf(TCP_UNIT, "or", numberVariables()[0].offset));
    await readGood(opened.session, nodeOf(RTU_UNIT, "or", 0));
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await devices?.stop();
  });

  for (const variable of numberVariables()) {
    const { name, dataType: type, offset } = variable;
    const nodeId = nodeOf(TCP_UNIT, "or", offset);
    const [first, second] = SAMPLES[type];

    test(`${name}: registers set on the device read as the value`, async () => {
      await tcp.set(TCP_UNIT, "hr", offset, numberRegisters(type, first, variable));
      assert.equal(fromOpcUa(type, await read(nodeId, type)), first);
    });

    test(`${name}: a written value lands in the registers with function 16`, async () => {
      await tcp.takeWrites();
      assert.equal(await write(nodeId, type, toOpcUa(type, second)), "Good");
      const expected = numberRegisters(type, second, variable);
      assert.deepEqual(await tcp.get(TCP_UNIT, "hr", offset, expected.length), expected);
      assert.deepEqual(await tcp.takeWrites(),
        [{ unit: TCP_UNIT, function: 16, address: offset, values: expected }]);
      assert.equal(fromOpcUa(type, await read(nodeId, type)), second);
    });
  }

  for (const { name, dataType: type, offset, length, swapBytes = false } of textVariables()) {
    const nodeId = nodeOf(TCP_UNIT, "or", offset);
    const isString = type === "String";

    test(`${name}: registers set on the device read as the value`, async () => {
      const bytes = Buffer.from("Hello!");
      await tcp.set(TCP_UNIT, "hr", offset, textRegisters(bytes, length, { swapBytes }));
      const value = await read(nodeId, type);
      // A String carries every byte of its registers, a ByteString its length.
      if (isString) assert.equal(value, "Hello!");
      else assert.deepEqual(value, bytes.subarray(0, length));
    });

    test(`${name}: a shorter written value is zero-filled over all registers`, async () => {
      const bytes = Buffer.from("abc");
      await tcp.takeWrites();
      assert.equal(await write(nodeId, type, isString ? "abc" : bytes), "Good");
      const expected = textRegisters(bytes, length, { swapBytes });
      assert.deepEqual(await tcp.get(TCP_UNIT, "hr", offset, expected.length), expected);
      assert.deepEqual(await tcp.takeWrites(),
        [{ unit: TCP_UNIT, function: 16, address: offset, values: expected }]);
      const value = await read(nodeId, type);
      if (isString) assert.equal(value, "abc\0\0\0");
      else assert.deepEqual(value, Buffer.from("abc\0\0"));
    });

    test(`${name}: a value longer than the variable is refused`, async () => {
      await tcp.takeWrites();
      const tooLong = Buffer.from("abcdef");
      assert.equal(await write(nodeId, type, isString ? "abcdef" : tooLong), "BadOutOfRange");
      assert.deepEqual(await tcp.takeWrites(), []);
    });
  }

  test("coils: read, and written with function 15", async () => {
    await tcp.set(TCP_UNIT, "co", 0, [0, 1, 0, 1]);
    const nodes = [0, 1, 2, 3].map((o) => nodeOf(TCP_UNIT, "oc", o));
    const read1 = [];
    for (const nodeId of nodes) read1.push(await read(nodeId, "Boolean"));
    assert.deepEqual(read1, [false, true, false, true]);

    await tcp.takeWrites();
    assert.equal(await write(nodes[0], "Boolean", true), "Good");
    assert.equal(await write(nodes[1], "Boolean", false), "Good");
    assert.deepEqual(await tcp.get(TCP_UNIT, "co", 0, 4), [1, 0, 0, 1]);
    assert.deepEqual(await tcp.takeWrites(), [
      { unit: TCP_UNIT, function: 15, address: 0, values: [1] },
      { unit: TCP_UNIT, function: 15, address: 1, values: [0] },
    ]);
  });

  test("discrete inputs: read, not writable", async () => {
    await tcp.set(TCP_UNIT, "di", 0, [1, 0]);
    assert.equal(await read(nodeOf(TCP_UNIT, "ic", 0), "Boolean"), true);
    assert.equal(await read(nodeOf(TCP_UNIT, "ic", 1), "Boolean"), false);
    await tcp.takeWrites();
    assert.equal(await write(nodeOf(TCP_UNIT, "ic", 1), "Boolean", true), "BadNotWritable");
    assert.deepEqual(await tcp.get(TCP_UNIT, "di", 1, 1), [0]);
  });

  test("input registers: read with their switches, not writable", async () => {
    await tcp.set(TCP_UNIT, "ir", 0, numberRegisters("Int16", -2));
    await tcp.set(TCP_UNIT, "ir", 1, numberRegisters("UInt32", 0xcafe0001, { swapWords: true }));
    await tcp.set(TCP_UNIT, "ir", 3, numberRegisters("Double", -0.125, { swapBytes: true }));
    assert.equal(await read(nodeOf(TCP_UNIT, "ir", 0), "Int16"), -2);
    assert.equal(await read(nodeOf(TCP_UNIT, "ir", 1), "UInt32"), 0xcafe0001);
    assert.equal(await read(nodeOf(TCP_UNIT, "ir", 3), "Double"), -0.125);
    await tcp.takeWrites();
    assert.equal(await write(nodeOf(TCP_UNIT, "ir", 0), "Int16", 5), "BadNotWritable");
    assert.deepEqual(await tcp.takeWrites(), []);
  });

  test("a value of another data type is refused without reaching the device", async () => {
    await tcp.takeWrites();
    const uint32Node = nodeOf(TCP_UNIT, "or", numberVariables().find((v) => v.name === "UInt32").offset);
    assert.equal(await write(uint32Node, "Int32", 5), "BadTypeMismatch");
    assert.deepEqual(await tcp.takeWrites(), []);
  });

  test("RTU device: values both ways over the serial line", async () => {
    await rtu.set(RTU_UNIT, "hr", 0, numberRegisters("UInt32", 0x89abcdef));
    await rtu.set(RTU_UNIT, "hr", 2, numberRegisters("Double", 1.0 / 3.0, { swapWords: true }));
    await rtu.set(RTU_UNIT, "co", 5, [1]);
    assert.equal(await read(nodeOf(RTU_UNIT, "or", 0), "UInt32"), 0x89abcdef);
    assert.equal(await read(nodeOf(RTU_UNIT, "or", 2), "Double"), 1.0 / 3.0);
    assert.equal(await read(nodeOf(RTU_UNIT, "oc", 5), "Boolean"), true);

    await rtu.takeWrites();
    assert.equal(await write(nodeOf(RTU_UNIT, "or", 0), "UInt32", 7), "Good");
    assert.equal(await write(nodeOf(RTU_UNIT, "or", 2), "Double", -2.5e-7), "Good");
    assert.equal(await write(nodeOf(RTU_UNIT, "oc", 5), "Boolean", false), "Good");
    assert.deepEqual(await rtu.get(RTU_UNIT, "hr", 0, 2), numberRegisters("UInt32", 7));
    assert.deepEqual(await rtu.get(RTU_UNIT, "hr", 2, 4), numberRegisters("Double", -2.5e-7, { swapWords: true }));
    assert.deepEqual(await rtu.get(RTU_UNIT, "co", 5, 1), [0]);
    assert.deepEqual((await rtu.takeWrites()).map((w) => [w.function, w.address]), [[16, 0], [16, 2], [15, 5]]);
  });

  test("no client certificate was rejected while any certificate is accepted", () => {
    assert.deepEqual(fs.readdirSync(gateway.dataPath("pki", "rejected", "certs")), []);
  });
});
