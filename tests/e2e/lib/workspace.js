"use strict";
// Temporary working folders of a test file. They are removed when the file's
// tests pass; after a failure they are kept and the diagnostics are printed.
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const folders = [];
const diagnostics = [];

function makeWorkdir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `rvx-e2e-${name}-`));
  folders.push(dir);
  return dir;
}

// describe() is called only when the test file fails.
function onFailure(describe) {
  diagnostics.push(describe);
}

function tailOfFile(file, lines = 60) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").slice(-lines).join("\n");
  } catch (err) {
    return `(${err.message})`;
  }
}

process.on("exit", (code) => {
  const failed = code !== 0 || Number(process.exitCode ?? 0) !== 0;
  if (failed) {
    for (const describe of diagnostics) {
      try {
        process.stderr.write(`${describe()}\n`);
      } catch (err) {
        process.stderr.write(`(diagnostics failed: ${err.message})\n`);
      }
    }
  }
  for (const dir of folders) {
    if (failed || process.env.RVX_E2E_KEEP) process.stderr.write(`kept working folder ${dir}\n`);
    else fs.rmSync(dir, { recursive: true, force: true });
  }
});

module.exports = { makeWorkdir, onFailure, tailOfFile };
