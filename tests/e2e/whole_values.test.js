"use strict";
// Every variable holds one scalar value, written whole: a write with an index range and an array
// written to a variable are refused before anything reaches the device, and a Read with an index
// range gets that part of the device's value or a Bad status, never the whole value as Good.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, readGood } = require("./lib/opcua");
const { numberRegisters, textRegisters } = require("./lib/registers");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const UNIT = 1;
const LEVEL = "ns=1;s=1_or00000";
const RATIO = "ns=1;s=1_or00001";
const TEXT = "ns=1;s=1_or00010";
const BYTES = "ns=1;s=1_or00020";
const RUN = "ns=1;s=1_oc00000";

describe("whole values", () => {
  let dir;
  let device;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("whole_values");
    device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }), [
      tcpDevice(UNIT, device.port, {
        holdingRegisters: {
          variables: [
            { name: "Level", offset: 0, dataType: "UInt16" },
            { name: "Ratio", offset: 1, dataType: "Float" },
            { name: "Text", offset: 10, dataType: "String", length: 6 },
            { name: "Bytes", offset: 20, dataType: "ByteString", length: 4 },
          ],
        },
        outputCoils: { variables: [{ name: "Run", offset: 0 }] },
      }),
    ]));
    opened = await openSession(port, dir);
    await readGood(opened.session, LEVEL);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await device?.stop();
  });

  // The device's registers and coil, set to known contents.
  async function setKnownValues() {
    await device.set(UNIT, "hr", 0, [4321]);
    await device.set(UNIT, "hr", 1, numberRegisters("Float", 2.5));
    await device.set(UNIT, "hr", 10, textRegisters(Buffer.from("abcdef"), 6));
    await device.set(UNIT, "hr", 20, textRegisters(Buffer.from([1, 2, 3, 4]), 4));
    await device.set(UNIT, "co", 0, [1]);
  }

  async function deviceContents() {
    return {
      registers: await device.get(UNIT, "hr", 0, 22),
      coil: await device.get(UNIT, "co", 0, 1),
    };
  }

  async function write(nodeId, variant, indexRange) {
    return (await opened.session.write({
      nodeId, attributeId: opcua.AttributeIds.Value, indexRange, value: { value: new opcua.Variant(variant) },
    })).name;
  }

  const scalar = (dataType, value) => ({ dataType, arrayType: opcua.VariantArrayType.Scalar, value });
  const array = (dataType, value) => ({ dataType, arrayType: opcua.VariantArrayType.Array, value });

  test("a write with an index range is refused and the device keeps its value", async () => {
    await setKnownValues();
    const before = await deviceContents();
    await device.takeWrites();
    const cases = [
      { nodeId: TEXT, range: "2:3", variant: scalar(opcua.DataType.String, "XY") },
      { nodeId: BYTES, range: "3", variant: scalar(opcua.DataType.ByteString, Buffer.from([9])) },
      { nodeId: LEVEL, range: "0", variant: scalar(opcua.DataType.UInt16, 7) },
      { nodeId: RUN, range: "0", variant: scalar(opcua.DataType.Boolean, false) },
    ];
    for (const c of cases) {
      assert.equal(await write(c.nodeId, c.variant, c.range), "BadWriteNotSupported", `${c.nodeId} [${c.range}]`);
    }
    assert.deepEqual(await device.takeWrites(), []);
    assert.deepEqual(await deviceContents(), before);
  });

  test("a Read with an index range gets that part of the device's value or a Bad status", async () => {
    await setKnownValues();
    const cases = [
      { nodeId: TEXT, range: "2:3", part: "cd" },
      { nodeId: BYTES, range: "3", part: Buffer.from([4]) },
      { nodeId: BYTES, range: "1:2", part: Buffer.from([2, 3]) },
      { nodeId: TEXT, range: "10:12" },
      { nodeId: LEVEL, range: "0" },
      { nodeId: RUN, range: "0" },
    ];
    for (const c of cases) {
      const what = `${c.nodeId} [${c.range}]`;
      const dataValue = await opened.session.read({
        nodeId: c.nodeId, attributeId: opcua.AttributeIds.Value, indexRange: new opcua.NumericRange(c.range),
      });
      if (dataValue.statusCode.name === "Good") {
        assert.ok(c.part !== undefined, `${what} answered Good with ${JSON.stringify(dataValue.value.value)}`);
        assert.deepEqual(dataValue.value.value, c.part, what);
      } else {
        assert.match(dataValue.statusCode.name, /^Bad/, what);
        assert.equal(dataValue.value.dataType, opcua.DataType.Null, what);
      }
    }
  });

  // The device keeps the value alone: a value marked Bad or Uncertain would be taken as a good one.
  test("a value written with a status other than Good is refused; timestamps do not stand in the way", async () => {
    await setKnownValues();
    const hourAgo = new Date(Date.now() - 3600 * 1000);
    const cases = [
      { status: opcua.StatusCodes.BadSensorFailure, expected: "BadWriteNotSupported" },
      { status: opcua.StatusCodes.UncertainInitialValue, expected: "BadWriteNotSupported" },
      { status: opcua.StatusCodes.BadSensorFailure, sourceTimestamp: hourAgo, expected: "BadWriteNotSupported" },
      { sourceTimestamp: hourAgo, expected: "Good" },
    ];
    for (const [i, c] of cases.entries()) {
      const number = 100 + i;
      const before = await device.get(UNIT, "hr", 0, 1);
      const status = await opened.session.write({
        nodeId: LEVEL, attributeId: opcua.AttributeIds.Value,
        value: { value: new opcua.Variant(scalar(opcua.DataType.UInt16, number)), statusCode: c.status,
          sourceTimestamp: c.sourceTimestamp },
      });
      const what = `${c.status?.name ?? "no status"}, ${c.sourceTimestamp ? "" : "no "}timestamp`;
      assert.equal(status.name, c.expected, what);
      assert.deepEqual(await device.get(UNIT, "hr", 0, 1), c.expected === "Good" ? [number] : before, what);
    }
  });

  test("an array written to a variable is a type mismatch and the device keeps its value", async () => {
    await setKnownValues();
    const before = await deviceContents();
    await device.takeWrites();
    const cases = [
      { nodeId: LEVEL, variant: array(opcua.DataType.UInt16, [7, 8, 9]) },
      { nodeId: LEVEL, variant: array(opcua.DataType.UInt16, [7]) },
      { nodeId: RATIO, variant: array(opcua.DataType.Float, [1.5, -1.5]) },
      { nodeId: RUN, variant: array(opcua.DataType.Boolean, [false, true]) },
      { nodeId: TEXT, variant: array(opcua.DataType.String, ["one", "two"]) },
    ];
    for (const c of cases) {
      assert.equal(await write(c.nodeId, c.variant), "BadTypeMismatch", `${c.nodeId} ${JSON.stringify(c.variant.value)}`);
    }
    assert.deepEqual(await device.takeWrites(), []);
    assert.deepEqual(await deviceContents(), before);
    // The variables still take their scalars.
    assert.equal(await write(LEVEL, scalar(opcua.DataType.UInt16, 7)), "Good");
    assert.deepEqual(await device.get(UNIT, "hr", 0, 1), [7]);
  });
});
