"use strict";
// The gateway executable, started in a working folder of its own.
const fs = require("node:fs");
const path = require("node:path");
const { Child } = require("./processes");
const { onFailure, tailOfFile } = require("./workspace");

const STARTED = "UaServer: successfully started";

function executable() {
  const exe = process.env.RVX_EXE;
  if (!exe || !fs.existsSync(exe)) {
    throw new Error(`RVX_EXE must name the gateway executable (got ${JSON.stringify(exe)})`);
  }
  return exe;
}

// The caller's RVXUAS_* settings must not leak into a test.
function gatewayEnv(overrides) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith("RVXUAS_")) env[key] = value;
  }
  return { ...env, ...overrides };
}

class Gateway {
  constructor(dir, { env = {}, name = "rvx" } = {}) {
    this.dir = dir;
    this.env = env;
    this.name = name;
    this.child = null;
    onFailure(() => this.diagnostics());
  }

  start() {
    this.child = new Child(this.name, executable(), [], {
      cwd: this.dir,
      env: gatewayEnv(this.env),
      logFile: path.join(this.dir, `${this.name}-output.txt`),
    });
    return this;
  }

  dataPath(...parts) {
    return path.join(this.dir, "data", ...parts);
  }

  get startCount() {
    return this.child.countInStdout(STARTED);
  }

  waitStarted({ count = 1, timeoutMs = 60000 } = {}) {
    return this.child.waitForStdout(STARTED, { count, timeoutMs });
  }

  waitExit(timeoutMs = 30000) {
    return this.child.waitExit(timeoutMs);
  }

  // Orderly stop through the interrupt signal; killed when that takes too long.
  async stop() {
    if (!this.child?.isRunning) return;
    this.child.signal("SIGINT");
    try {
      await this.child.waitExit(15000);
    } catch {
      await this.child.kill();
    }
  }

  diagnostics() {
    if (!this.child) return `${this.name}: not started`;
    return `=== ${this.name} in ${this.dir}, exit ${JSON.stringify(this.child.exitInfo)}\n${this.child.tail()}\n` +
      `--- rvx-log.txt (tail) ---\n${tailOfFile(this.dataPath("logs", "rvx-log.txt"))}`;
  }
}

module.exports = { Gateway };
