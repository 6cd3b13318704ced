"use strict";
// Child processes of a test file: every one is started so that it dies with the
// test process (even when that is killed), and is killed when the test file ends.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const PYTHON = "/usr/bin/python3";
const GUARD = path.join(__dirname, "..", "peers", "die_with_parent.py");

const running = new Set();

process.on("exit", () => {
  for (const child of running) {
    try {
      child.kill("SIGKILL");
    } catch {
      // already gone
    }
  }
});

class Child {
  constructor(name, command, args, { cwd, env, logFile } = {}) {
    this.name = name;
    this.stdoutText = "";
    this.stderrText = "";
    this.exitInfo = null;
    this.waiters = [];
    this.proc = spawn(PYTHON, [GUARD, String(process.pid), command, ...args], {
      cwd,
      env: env ?? process.env,
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.pid = this.proc.pid;
    running.add(this.proc);
    const log = logFile ? fs.createWriteStream(logFile) : null;
    this.proc.stdout.setEncoding("utf8");
    this.proc.stderr.setEncoding("utf8");
    this.proc.stdout.on("data", (text) => {
      this.stdoutText += text;
      log?.write(text);
      this.notify();
    });
    this.proc.stderr.on("data", (text) => {
      this.stderrText += text;
      log?.write(text);
      this.notify();
    });
    this.exited = new Promise((resolve) => {
      this.proc.on("close", (code, signal) => {
        running.delete(this.proc);
        this.exitInfo = { code, signal };
        log?.end();
        this.notify();
        resolve(this.exitInfo);
      });
    });
    this.proc.on("error", (err) => {
      this.stderrText += `\n${name}: ${err.message}\n`;
    });
  }

  get isRunning() {
    return this.exitInfo === null;
  }

  notify() {
    for (const check of [...this.waiters]) check();
  }

  // Resolves once predicate(this) holds; fails when the process ends first or
  // the time runs out.
  waitUntil(predicate, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const check = () => {
        let value;
        try {
          value = predicate(this);
        } catch (err) {
          finish(err);
          return;
        }
        if (value) finish(null, value);
        else if (!this.isRunning) {
          finish(new Error(`${this.name} ended (${JSON.stringify(this.exitInfo)}) before ${what}\n${this.tail()}`));
        }
      };
      const finish = (err, value) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        if (err) reject(err);
        else resolve(value);
      };
      timer = setTimeout(
        () => finish(new Error(`${this.name}: no ${what} within ${timeoutMs} ms\n${this.tail()}`)),
        timeoutMs,
      );
      this.waiters.push(check);
      check();
    });
  }

  // Number of times text occurs in standard output.
  countInStdout(text) {
    return this.stdoutText.split(text).length - 1;
  }

  waitForStdout(text, { count = 1, timeoutMs = 30000 } = {}) {
    return this.waitUntil((c) => c.countInStdout(text) >= count, `"${text}" x${count} on stdout`, timeoutMs);
  }

  async waitExit(timeoutMs) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.name} did not end within ${timeoutMs} ms\n${this.tail()}`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  signal(sig) {
    if (this.isRunning) this.proc.kill(sig);
  }

  async kill() {
    if (this.isRunning) {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
  }

  tail(lines = 40) {
    const pick = (text) => text.split("\n").slice(-lines).join("\n");
    return `--- ${this.name} stdout (tail) ---\n${pick(this.stdoutText)}\n--- ${this.name} stderr (tail) ---\n${pick(this.stderrText)}`;
  }
}

module.exports = { Child, PYTHON };
