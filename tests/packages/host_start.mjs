// Starts a packaged server and talks to it as an MCP host does, over stdio, one JSON-RPC message
// a line.
//
//   node host_start.mjs --version V --command BINARY [--wine]
//       the binary answers initialize with its name and version V.
//   node host_start.mjs --version V --bundle DIR --platform linux|win32 --workbook BOOK.xlsx
//       DIR is an unpacked bundle. The command comes from its manifest.json the way a desktop
//       host takes it: mcp_config, with the platform's override laid over it and ${__dirname}
//       replaced by DIR (on win32 the command runs under wine and DIR is given as a Windows
//       path). The server must answer initialize, list exactly the tools the manifest names,
//       and answer list_sheets on the workbook with its one sheet "Sheet1".
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: {
    version: { type: "string" },
    command: { type: "string" },
    wine: { type: "boolean", default: false },
    bundle: { type: "string" },
    platform: { type: "string", default: "linux" },
    workbook: { type: "string" },
  },
});

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// A Unix path as a program under wine names it: wine maps drive Z: to the root.
const windowsPath = (path) => "Z:" + resolve(path).replaceAll("/", "\\");

// The command, arguments and environment a host starts for the bundle in `dir` on `platform`.
function hostCommand(dir, platform, workbook) {
  const manifest = JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8"));
  check(manifest.compatibility?.platforms?.includes(platform),
    `the manifest does not list ${platform}: ${JSON.stringify(manifest.compatibility)}`);
  check(existsSync(join(dir, manifest.server.entry_point)), `no entry point ${manifest.server.entry_point}`);
  const config = manifest.server.mcp_config;
  const override = config.platform_overrides?.[platform] ?? {};
  const root = platform === "win32" ? windowsPath(dir) : dir;
  const substitute = (text) => text.replaceAll("${__dirname}", root);
  const command = substitute(override.command ?? config.command);
  // The settings as a host fills them: each at its default, the folders the workbook's own; an
  // argument that is exactly a multiple setting becomes one argument per value.
  const settings = Object.fromEntries(
    Object.entries(manifest.user_config ?? {}).map(([key, setting]) => [key, setting.default]));
  if ("folders" in settings) {
    settings.folders = [platform === "win32" ? windowsPath(dirname(workbook)) : dirname(resolve(workbook))];
  }
  const fill = (text) => {
    const whole = /^\$\{user_config\.(\w+)\}$/.exec(text);
    if (whole && Array.isArray(settings[whole[1]])) return settings[whole[1]];
    return [text.replace(/\$\{user_config\.(\w+)\}/g, (_, key) => String(settings[key]))];
  };
  const args = (override.args ?? config.args ?? []).map(substitute).flatMap(fill);
  const env = Object.fromEntries(
    Object.entries({ ...config.env, ...override.env }).map(([k, v]) => [k, substitute(v)]));
  const file = platform === "win32" ? command.replace(root, dir).replaceAll("\\", "/") : command;
  check(existsSync(file), `the manifest's ${platform} command ${command} is not in the bundle`);
  if (platform !== "win32") accessSync(file, constants.X_OK);
  return { manifest, command, args, env };
}

// A JSON-RPC connection to a child process's standard streams.
// Wine takes its prefix and settings from the environment (tests/packages/check.sh sets them).
function connect(command, args, env) {
  const inherited = Object.fromEntries(["PATH", "HOME", "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"]
    .filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]));
  const child = spawn(command, args, {
    env: { ...inherited, TZ: "UTC", ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
  });
  const exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
  let nextId = 1;
  return {
    request(method, params) {
      const id = nextId++;
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
      return new Promise((done, fail) => {
        waiting.set(id, done);
        exited.then(({ code, signal }) =>
          fail(new Error(`server ended (${signal ?? code}) before answering ${method}: ${stderr}`)));
      });
    },
    notify(method) {
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method }) + "\n");
    },
    async close() {
      child.stdin.end();
      const { code, signal } = await exited;
      check(code === 0, `server exited with ${signal ?? code} after its input closed: ${stderr}`);
    },
    kill: () => child.kill("SIGKILL"),
  };
}

async function initialize(server) {
  const answer = await server.request("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "tabulon-package-check", version: "1.0.0" },
  });
  const info = answer.result?.serverInfo;
  check(info?.name === "tabulon" && info?.version === options.version,
    `initialize answered ${JSON.stringify(answer)}`);
  server.notify("notifications/initialized");
  return `initialize: ${info.name} ${info.version}`;
}

async function main() {
  const said = [];
  let server;
  let workbook;
  if (options.command) {
    server = options.wine ? connect("wine", [options.command], {}) : connect(options.command, [], {});
    said.push(await initialize(server));
  } else {
    const started = hostCommand(resolve(options.bundle), options.platform, options.workbook);
    const { manifest, command, args, env } = started;
    said.push(`${command}${args.length ? " " + args.join(" ") : ""}`);
    server = options.platform === "win32" ? connect("wine", [command, ...args], env)
      : connect(command, args, env);
    said.push(await initialize(server));
    // The server lists its tools by name; the manifest in the README's order.
    const listed = (await server.request("tools/list", {})).result.tools.map((t) => t.name).sort();
    const named = manifest.tools.map((t) => t.name).sort();
    check(JSON.stringify(listed) === JSON.stringify(named),
      `the server lists ${JSON.stringify(listed)}, the manifest names ${JSON.stringify(named)}`);
    said.push(`${listed.length} tools as the manifest names them`);
    workbook = options.platform === "win32" ? windowsPath(options.workbook) : resolve(options.workbook);
    const sheets = await server.request("tools/call", { name: "list_sheets", arguments: { path: workbook } });
    const text = sheets.result?.content?.[0]?.text;
    check(!sheets.result?.isError && JSON.stringify(JSON.parse(text)) === '["Sheet1"]',
      `list_sheets answered ${JSON.stringify(sheets)}`);
    said.push(`list_sheets: ${JSON.stringify(JSON.parse(text))}`);
  }
  await server.close();
  console.log("  " + said.join("; "));
}

const deadline = setTimeout(() => {
  console.error("no answer within 60 s");
  process.exit(1);
}, 60_000);
main().then(
  () => clearTimeout(deadline),
  (error) => {
    console.error(error.message);
    process.exit(1);
  });
