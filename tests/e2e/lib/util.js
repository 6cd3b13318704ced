"use strict";
// Small helpers of the end-to-end tests: waiting for a condition or a promise within a bound,
// and a free TCP port.
const net = require("node:net");
const { setTimeout: sleep } = require("node:timers/promises");

// Polls predicate (sync or async) until it returns a truthy value, which is returned.
async function waitFor(predicate, what, timeoutMs, diagnostics = () => "") {
  const deadline = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    try {
      const value = await predicate();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      const cause = lastError ? ` (last error: ${lastError.message})` : "";
      throw new Error(`no ${what} within ${timeoutMs} ms${cause}\n${diagnostics()}`);
    }
    await sleep(50);
  }
}

async function withTimeout(promise, timeoutMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A TCP port on the loopback interface that the system reports free.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

module.exports = { sleep, waitFor, withTimeout, freePort };
