"use strict";
// The OPC UA side of a test: node-opcua clients, each with a certificate store
// (and so an application instance certificate) of its own.
const crypto = require("node:crypto");
const path = require("node:path");
const opcua = (() => {
  try {
    return require("node-opcua");
  } catch (err) {
    throw new Error(`node-opcua is missing: run "npm ci" in tests/e2e (scripts/install-deps.sh does it)\n${err.message}`);
  }
})();
const { waitFor, withTimeout } = require("./util");

const CONNECT_TIMEOUT_MS = 20000;

const POLICIES = {
  None: [opcua.SecurityPolicy.None, opcua.MessageSecurityMode.None],
  Basic256Sha256: [opcua.SecurityPolicy.Basic256Sha256, opcua.MessageSecurityMode.SignAndEncrypt],
  Aes128_Sha256_RsaOaep: [opcua.SecurityPolicy.Aes128_Sha256_RsaOaep, opcua.MessageSecurityMode.SignAndEncrypt],
};

function endpointUrl(port) {
  return `opc.tcp://127.0.0.1:${port}/`;
}

// One client identity: the same name in the same folder gives the same certificate.
function createClient(dir, name, policy) {
  const [securityPolicy, securityMode] = POLICIES[policy];
  const clientCertificateManager = new opcua.OPCUACertificateManager({
    rootFolder: path.join(dir, `client-pki-${name}`),
    automaticallyAcceptUnknownCertificate: true,
  });
  return opcua.OPCUAClient.create({
    applicationName: `rvx-e2e-${name}`,
    securityPolicy,
    securityMode,
    endpointMustExist: false,
    keepSessionAlive: false,
    requestedSessionTimeout: 120000,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager,
  });
}

// Connects and opens a session; on failure everything is closed again and the
// error is thrown.
async function openSession(port, dir, { name = "client", policy = "None" } = {}) {
  const client = createClient(dir, name, policy);
  try {
    await withTimeout(client.connect(endpointUrl(port)), CONNECT_TIMEOUT_MS, `connect ${policy}`);
    const session = await withTimeout(client.createSession(), CONNECT_TIMEOUT_MS, `session ${policy}`);
    return {
      client,
      session,
      async close() {
        await withTimeout(session.close().catch(() => {}), 5000, "close session").catch(() => {});
        await withTimeout(client.disconnect(), 5000, "disconnect").catch(() => {});
      },
    };
  } catch (err) {
    await withTimeout(client.disconnect(), 5000, "disconnect").catch(() => {});
    err.client = client;
    throw err;
  }
}

// The certificate the client presents, DER encoded.
function clientCertificate(client) {
  return Buffer.from(client.getCertificate());
}

function sha1Hex(bytes) {
  return crypto.createHash("sha1").update(bytes).digest("hex");
}

async function readValue(session, nodeId) {
  return session.read({ nodeId, attributeId: opcua.AttributeIds.Value });
}

// The gateway connects its devices in the background, so right after a (re)start
// a read may still answer BadCommunicationError; this waits for the first good one.
async function readGood(session, nodeId, timeoutMs = 10000) {
  let last = null;
  try {
    return await waitFor(async () => {
      last = await readValue(session, nodeId);
      return last.statusCode.name === "Good" && last;
    }, `good read of ${nodeId}`, timeoutMs);
  } catch (err) {
    err.message += ` (last status ${last?.statusCode.toString()})`;
    throw err;
  }
}

async function readAttribute(session, nodeId, attributeId) {
  return session.read({ nodeId, attributeId });
}

// Returns the status code of the write.
async function writeValue(session, nodeId, dataType, value) {
  return session.write({
    nodeId,
    attributeId: opcua.AttributeIds.Value,
    value: { value: new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Scalar, value }) },
  });
}

// All forward hierarchical references of a node.
async function browseChildren(session, nodeId) {
  const result = await session.browse({
    nodeId,
    browseDirection: opcua.BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 0x3f,
  });
  if (result.statusCode !== opcua.StatusCodes.Good) {
    throw new Error(`browse ${nodeId}: ${result.statusCode.toString()}`);
  }
  const references = [...(result.references ?? [])];
  let continuationPoint = result.continuationPoint;
  while (continuationPoint && continuationPoint.length) {
    const next = await session.browseNext(continuationPoint, false);
    references.push(...(next.references ?? []));
    continuationPoint = next.continuationPoint;
  }
  return references;
}

async function callMethod(session, methodId, inputArguments = []) {
  return session.call({ objectId: "ns=0;i=2253", methodId, inputArguments });
}

// Int64 and UInt64 travel in node-opcua as [high, low] pairs of 32-bit words.
function toWordPair(big) {
  const u = BigInt.asUintN(64, big);
  return [Number(u >> 32n), Number(u & 0xffffffffn)];
}

function fromWordPair([high, low], signed) {
  const u = (BigInt(high) << 32n) | BigInt(low);
  return signed ? BigInt.asIntN(64, u) : u;
}

module.exports = {
  opcua,
  endpointUrl,
  createClient,
  openSession,
  clientCertificate,
  sha1Hex,
  readValue,
  readGood,
  readAttribute,
  writeValue,
  browseChildren,
  callMethod,
  toWordPair,
  fromWordPair,
};
