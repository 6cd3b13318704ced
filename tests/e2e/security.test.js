"use strict";
// Secure connections and client certificate trust, seen from an OPC UA client.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const { serverSection, tcpDevice, configText } = require("./lib/config");
const { startTcpDevice } = require("./lib/modbus");
const { opcua, openSession, clientCertificate, sha1Hex, readGood, endpointUrl, createClient } = require("./lib/opcua");
const { startGateway, makeWorkdir, peerLog } = require("./lib/scenario");
const { freePort, waitFor } = require("./lib/util");

const UNIT = 1;
const VALUE_NODE = "ns=1;s=1_or00000";

function config(port, devicePort) {
  return configText(serverSection(port), [
    tcpDevice(UNIT, devicePort, { holdingRegisters: { variables: [{ name: "Value", dataType: "UInt16" }] } }),
  ]);
}

async function assertSessionWorks(opened, expected) {
  const dataValue = await readGood(opened.session, VALUE_NODE);
  assert.equal(dataValue.value.value, expected);
}

describe("security", { concurrency: true }, () => {
  describe("secure connection and trust", { concurrency: 1 }, () => {
    let dir;
    let device;
    let gateway;
    let port;

    before(async () => {
      dir = makeWorkdir("security");
      device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
      await device.set(UNIT, "hr", 0, [4711]);
      port = await freePort();
      gateway = await startGateway(dir, config(port, device.port));
    });

    after(async () => {
      await gateway?.stop();
      await device?.stop();
    });

    for (const policy of ["Basic256Sha256", "Aes128_Sha256_RsaOaep"]) {
      test(`${policy} Sign & Encrypt: refused until the rejected certificate is moved to the trusted folder`, async () => {
        const name = `client-${policy}`;
        const refused = await openSession(port, dir, { name, policy }).then(
          (opened) => opened.close().then(() => assert.fail("an untrusted certificate was accepted")),
          (err) => err,
        );
        const certificate = clientCertificate(refused.client);
        const fileName = `${sha1Hex(certificate)}.der`;
        const rejectedFile = gateway.dataPath("pki", "rejected", "certs", fileName);
        await waitFor(() => fs.existsSync(rejectedFile), `rejected certificate ${rejectedFile}`, 5000);
        assert.deepEqual(fs.readFileSync(rejectedFile), certificate, "the rejected file holds the client's DER certificate");

        fs.renameSync(rejectedFile, gateway.dataPath("pki", "trusted", "certs", fileName));

        const opened = await openSession(port, dir, { name, policy });
        try {
          assert.equal(opened.client.securityMode, opcua.MessageSecurityMode.SignAndEncrypt);
          assert.equal(opened.client.securityPolicy, opcua.SecurityPolicy[policy]);
          await assertSessionWorks(opened, 4711);
        } finally {
          await opened.close();
        }
      });
    }

    test("security policy None serves discovery but no session by default", async () => {
      const client = createClient(dir, "discovery", "None");
      try {
        await client.connect(endpointUrl(port));
        const endpoints = await client.getEndpoints();
        const offered = endpoints.map((e) => [e.endpointUrl, e.securityPolicyUri, e.securityMode]).sort();
        const url = endpointUrl(port);
        const ownCertificate = fs.readFileSync(gateway.dataPath("pki", "own", "certs", "cert-public-key.der"));
        assert.deepEqual(fs.readFileSync(gateway.dataPath("pki", "trusted", "certs", "cert-public-key.der")),
          ownCertificate, "the server trusts its own certificate");
        const x509 = new crypto.X509Certificate(ownCertificate);
        assert.match(x509.subject, /^CN=tarvel Modbus OPC UA {2}Server at 127\.0\.0\.1$/m);
        assert.match(x509.subjectAltName, /URI:urn:HVK:modbus:OpcUaServer:127\.0\.0\.1/);
        assert.ok(new Date(x509.validFrom) <= new Date() && new Date() <= new Date(x509.validTo), "valid now");
        for (const endpoint of endpoints) {
          assert.deepEqual(Buffer.from(endpoint.serverCertificate), ownCertificate, "the stored certificate is offered");
          assert.equal(endpoint.server.applicationName.text, "tarvel Modbus OPC UA  Server at 127.0.0.1");
          assert.equal(endpoint.server.applicationUri, "urn:HVK:modbus:OpcUaServer:127.0.0.1");
          assert.equal(endpoint.server.productUri, "urn:HVK:Modbus:OpcUAServer");
          const discoveryUrls = endpoint.server.discoveryUrls;
          assert.ok(discoveryUrls.length > 0 && discoveryUrls.every((u) => u === url), `discovery URLs ${discoveryUrls}`);
        }
        assert.deepEqual(offered, [
          [url, opcua.SecurityPolicy.Aes128_Sha256_RsaOaep, opcua.MessageSecurityMode.SignAndEncrypt],
          [url, opcua.SecurityPolicy.Basic256Sha256, opcua.MessageSecurityMode.SignAndEncrypt],
          [url, opcua.SecurityPolicy.None, opcua.MessageSecurityMode.None],
        ].sort());
        await assert.rejects(
          client.createSession().then((session) => session.close()),
          "a session over None was opened although None is for discovery only",
        );
      } finally {
        await client.disconnect();
      }
    });
  });

  describe("security switches set by the environment", { concurrency: 1 }, () => {
    let dir;
    let device;
    let gateway;
    let port;

    before(async () => {
      dir = makeWorkdir("security-env");
      device = await startTcpDevice({ units: [UNIT], logFile: peerLog(dir, "pymodbus") });
      await device.set(UNIT, "hr", 0, [815]);
      port = await freePort();
      gateway = await startGateway(dir, config(port, device.port), {
        env: { RVXUAS_ENABLE_NONE_SECURE_ENDPOINT: "true", RVXUAS_ACCEPT_ANY_CERTIFICATE: "TRUE" },
      });
    });

    after(async () => {
      await gateway?.stop();
      await device?.stop();
    });

    test("RVXUAS_ENABLE_NONE_SECURE_ENDPOINT=true allows a session over None", async () => {
      const opened = await openSession(port, dir, { name: "none", policy: "None" });
      try {
        assert.equal(opened.client.securityMode, opcua.MessageSecurityMode.None);
        await assertSessionWorks(opened, 815);
      } finally {
        await opened.close();
      }
      assert.match(gateway.child.stdoutText, /Using value true defined by environment variable RVXUAS_ENABLE_NONE_SECURE_ENDPOINT\./);
    });

    test("RVXUAS_ACCEPT_ANY_CERTIFICATE=TRUE accepts an unknown client certificate at once", async () => {
      const opened = await openSession(port, dir, { name: "unknown", policy: "Basic256Sha256" });
      try {
        await assertSessionWorks(opened, 815);
      } finally {
        await opened.close();
      }
      assert.deepEqual(fs.readdirSync(gateway.dataPath("pki", "rejected", "certs")), []);
      assert.match(gateway.child.stdoutText, /Using value true defined by environment variable RVXUAS_ACCEPT_ANY_CERTIFICATE\./);
    });
  });
});
