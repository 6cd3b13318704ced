"use strict";
// The address space a configuration with a TCP and an RTU device produces,
// browsed by an OPC UA client.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serverSection, tcpDevice, rtuDevice, configText } = require("./lib/config");
const { opcua, openSession, browseChildren, readAttribute, readGood } = require("./lib/opcua");
const { startGateway, startDevices, makeWorkdir } = require("./lib/scenario");
const { freePort } = require("./lib/util");

const ORGANIZES = "ns=0;i=35";
const HAS_COMPONENT = "ns=0;i=47";
const BASE_OBJECT_TYPE = "ns=0;i=58";
const DATA_ITEM_TYPE = "ns=0;i=2365";

function deviceConfigs(tcpPort, tty) {
  return [
    tcpDevice(1, tcpPort, {
      name: "Pump [unitId]",
      browseName: "pump[unitId]",
      holdingRegisters: {
        name: "Setpoints",
        variables: [
          { name: "T[index]", dataType: "Float", offset: 100, number: 3 },
          { number: 2 },
          { name: "R[offset]", offset: 16, offsetFormat: "{:04x}", number: 2 },
        ],
      },
      inputCoils: { variables: [{ number: 2, indexFormat: "{:02}" }] },
      inputRegisters: {
        name: "Inputs of [unitId]",
        browseName: "ir[unitId]",
        variables: [{ name: "Level [unitId]", dataType: "Int32", offset: 8 }],
      },
    }),
    rtuDevice(2, tty, {
      name: "Meter [unitId]",
      holdingRegisters: { variables: [{ dataType: "UInt32", number: 2 }] },
      outputCoils: { name: "Relays", browseName: "relays", variables: [{ name: "K[index]", offset: 3, number: 2 }] },
      inputRegisters: { name: "Unit [unitId] inputs", variables: [{ offset: 5 }] },
    }),
  ];
}

// What the configuration above must become: device -> group -> variables.
const EXPECTED = [
  {
    nodeId: "ns=1;s=pump1",
    name: "Pump 1",
    groups: [
      { nodeId: "ns=1;s=outputCoils.1", name: "Output Coils", variables: [] },
      {
        nodeId: "ns=1;s=Setpoints.1",
        name: "Setpoints",
        variables: [
          ["1_or00100", "T1", "Float", 3],
          ["1_or00102", "T2", "Float", 3],
          ["1_or00104", "T3", "Float", 3],
          ["1_or00106", "HR4", "UInt16", 3],
          ["1_or00107", "HR5", "UInt16", 3],
          ["1_or00016", "R0010", "UInt16", 3],
          ["1_or00017", "R0011", "UInt16", 3],
        ],
      },
      {
        nodeId: "ns=1;s=Input Coils.1",
        name: "Input Coils",
        variables: [
          ["1_ic00000", "IC01", "Boolean", 1],
          ["1_ic00001", "IC02", "Boolean", 1],
        ],
      },
      { nodeId: "ns=1;s=ir1", name: "Inputs of 1", variables: [["1_ir00008", "Level [unitId]", "Int32", 1]] },
    ],
  },
  {
    nodeId: "ns=1;s=Meter 2",
    name: "Meter 2",
    groups: [
      {
        nodeId: "ns=1;s=relays.2",
        name: "Relays",
        variables: [
          ["2_oc00003", "K1", "Boolean", 3],
          ["2_oc00004", "K2", "Boolean", 3],
        ],
      },
      {
        nodeId: "ns=1;s=Holding Register.2",
        name: "Holding Register",
        variables: [
          ["2_or00000", "HR1", "UInt32", 3],
          ["2_or00002", "HR2", "UInt32", 3],
        ],
      },
      { nodeId: "ns=1;s=inputCoils.2", name: "Input Coils", variables: [] },
      { nodeId: "ns=1;s=Unit 2 inputs", name: "Unit 2 inputs", variables: [["2_ir00005", "IR1", "UInt16", 1]] },
    ],
  },
];

function summary(reference) {
  return {
    nodeId: reference.nodeId.toString(),
    browseName: reference.browseName.toString(),
    displayName: reference.displayName.text,
    referenceTypeId: reference.referenceTypeId.toString(),
    typeDefinition: reference.typeDefinition.toString(),
  };
}

const byNodeId = (a, b) => a.nodeId.localeCompare(b.nodeId);

describe("browse", () => {
  let dir;
  let devices;
  let tcp;
  let rtu;
  let gateway;
  let opened;

  before(async () => {
    dir = makeWorkdir("browse");
    devices = await startDevices(dir, { tcpUnits: [1], rtuUnits: [2] });
    ({ tcp, rtu } = devices);
    const port = await freePort();
    gateway = await startGateway(dir, configText(serverSection(port, { enableNoneSecureEndpoint: true }),
      deviceConfigs(tcp.port, devices.line.gatewayEnd)));
    opened = await openSession(port, dir);
  });

  after(async () => {
    await opened?.close();
    await gateway?.stop();
    await devices?.stop();
  });

  test("the server's build information names the product", async () => {
    const buildInfo = (await readGood(opened.session, "ns=0;i=2260")).value.value;
    assert.deepEqual({
      productUri: buildInfo.productUri,
      manufacturerName: buildInfo.manufacturerName,
      productName: buildInfo.productName,
      softwareVersion: buildInfo.softwareVersion,
      buildNumber: buildInfo.buildNumber,
    }, {
      productUri: "urn:HVK:modbus:OpcUaServer",
      manufacturerName: "Hallvik",
      productName: "tarvel Modbus OPC UA  Server",
      softwareVersion: "1.0.1",
      buildNumber: "217",
    });
  });

  test("DeviceSet is organized by the Objects folder", async () => {
    const deviceSet = (await browseChildren(opened.session, "ns=0;i=85"))
      .map(summary)
      .filter((r) => r.nodeId === "ns=1;s=DeviceSet");
    assert.deepEqual(deviceSet, [{
      nodeId: "ns=1;s=DeviceSet",
      browseName: "1:DeviceSet",
      displayName: "DeviceSet",
      referenceTypeId: ORGANIZES,
      typeDefinition: BASE_OBJECT_TYPE,
    }]);
  });

  test("one object per device, named with its unit id", async () => {
    const found = (await browseChildren(opened.session, "ns=1;s=DeviceSet")).map(summary).sort(byNodeId);
    const expected = EXPECTED.map((d) => ({
      nodeId: d.nodeId,
      browseName: `1:${d.name}`,
      displayName: d.name,
      referenceTypeId: ORGANIZES,
      typeDefinition: BASE_OBJECT_TYPE,
    })).sort(byNodeId);
    assert.deepEqual(found, expected);
  });

  for (const device of EXPECTED) {
    test(`register groups of ${device.name}`, async () => {
      const found = (await browseChildren(opened.session, device.nodeId)).map(summary).sort(byNodeId);
      const expected = device.groups.map((g) => ({
        nodeId: g.nodeId,
        browseName: `1:${g.name}`,
        displayName: g.name,
        referenceTypeId: HAS_COMPONENT,
        typeDefinition: BASE_OBJECT_TYPE,
      })).sort(byNodeId);
      assert.deepEqual(found, expected);
    });

    for (const group of device.groups) {
      test(`variables of ${device.name} / ${group.name}`, async () => {
        const found = (await browseChildren(opened.session, group.nodeId)).map(summary).sort(byNodeId);
        const expected = group.variables.map(([key, name]) => ({
          nodeId: `ns=1;s=${key}`,
          browseName: `1:${name}`,
          displayName: name,
          referenceTypeId: ORGANIZES,
          typeDefinition: DATA_ITEM_TYPE,
        })).sort(byNodeId);
        assert.deepEqual(found, expected);

        for (const [key, , dataType, accessLevel] of group.variables) {
          const nodeId = `ns=1;s=${key}`;
          const type = await readAttribute(opened.session, nodeId, opcua.AttributeIds.DataType);
          assert.equal(type.value.value.toString(), `ns=0;i=${opcua.DataType[dataType]}`, `data type of ${nodeId}`);
          const access = await readAttribute(opened.session, nodeId, opcua.AttributeIds.AccessLevel);
          assert.equal(access.value.value, accessLevel, `access level of ${nodeId}`);
        }
      });
    }
  }

  test("both devices answer through their variables", async () => {
    await tcp.set(1, "hr", 106, [1234]);
    await rtu.set(2, "hr", 2, [0x0001, 0x0002]);
    assert.equal((await readGood(opened.session, "ns=1;s=1_or00106")).value.value, 1234);
    assert.equal((await readGood(opened.session, "ns=1;s=2_or00002")).value.value, 0x00010002);
  });
});
