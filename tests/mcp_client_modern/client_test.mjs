// Drives the built server with the MCP SDK 2.x client over stdio in its three negotiation modes:
// pinned to 2026-07-28 (every tool called, the SDK validating each result), auto (which must
// choose 2026-07-28) and legacy (the 2025-11-25 initialize handshake).
// Usage: node client_test.mjs <server binary>. Exits non-zero on any failure.
import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { copyFileSync, mkdirSync, mkdtempSync, realpathSync, rmSync, symlinkSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const expectedTools = [
  "add_named_range",
  "edit_named_range",
  "get_cell_formula",
  "list_data_validations",
  "list_named_ranges",
  "list_sheets",
  "read_excel_range",
  "remove_named_range",
];

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function connect(binary, mode, args = []) {
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", TZ: process.env.TZ ?? "UTC", TMPDIR: process.env.TMPDIR ?? tmpdir() };
  const transport = new StdioClientTransport({ command: resolve(binary), args, env, stderr: "pipe" });
  const session = { stderr: "" };
  transport.stderr?.on("data", (chunk) => (session.stderr += chunk));
  session.client = new Client({ name: "tabulon-client-modern-test", version: "1.0.0" }, { versionNegotiation: { mode } });
  await session.client.connect(transport);
  return session;
}

async function finish(session, label) {
  await session.client.close();
  check(session.stderr.startsWith("Tabulon Server running on stdio\n"), `${label}: stderr ${JSON.stringify(session.stderr)}`);
}

function checkServer(client, label) {
  const info = client.getServerVersion();
  check(info?.name === "tabulon" && info?.version === "0.1.7", `${label}: server info ${JSON.stringify(info)}`);
}

async function checkListing(client, label) {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  check(JSON.stringify(names) === JSON.stringify(expectedTools), `${label}: tools ${JSON.stringify(names)}`);
  return tools;
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  check(result.content.length === 1 && result.content[0].type === "text", `${name}: one text item`);
  return result;
}

async function callOk(client, name, args) {
  const result = await call(client, name, args);
  check(!result.isError, `${name} failed: ${result.content[0].text}`);
  return JSON.parse(result.content[0].text);
}

// Pinned: connect, the discovery answer, the listing, and every tool.
async function pinned(binary, book, work) {
  const session = await connect(binary, { pin: "2026-07-28" });
  const { client } = session;
  try {
    check(client.getProtocolEra() === "modern", `pinned: era ${client.getProtocolEra()}`);
    check(client.getNegotiatedProtocolVersion() === "2026-07-28", `pinned: version ${client.getNegotiatedProtocolVersion()}`);
    checkServer(client, "pinned");
    const discovered = client.getDiscoverResult();
    check(JSON.stringify(discovered?.supportedVersions) === '["2026-07-28"]', `pinned: supportedVersions ${JSON.stringify(discovered?.supportedVersions)}`);
    check(discovered.capabilities?.tools !== undefined, "pinned: tools capability");
    check(/absolute/.test(client.getInstructions() ?? ""), `pinned: instructions ${JSON.stringify(client.getInstructions())}`);

    const tools = await checkListing(client, "pinned");
    const edit = tools.find((t) => t.name === "edit_named_range");
    check(edit.inputSchema.properties.clearComment.type === "boolean", "clearComment is boolean");

    // The tools that read, on the workbook as made.
    check(JSON.stringify(await callOk(client, "list_sheets", { path: book })) === '["Sheet1"]', "list_sheets");
    const cells = await callOk(client, "read_excel_range", { path: book, sheetName: "Sheet1", range: "A1:C1" });
    check(JSON.stringify(cells) === '[{"cell":"A1","value":"1"},{"cell":"B1","value":"Total"},{"cell":"C1","value":"6"}]', `read_excel_range ${JSON.stringify(cells)}`);
    const formula = await callOk(client, "get_cell_formula", { path: book, sheetName: "Sheet1", cell: "C1" });
    check(formula.formula === "SUM(A1:A3)", `get_cell_formula ${JSON.stringify(formula)}`);
    const rules = await callOk(client, "list_data_validations", { path: book, sheetName: "Sheet1" });
    check(rules.length === 1 && rules[0].sqref === "D1:D10" && rules[0].type === "list", `list_data_validations ${JSON.stringify(rules)}`);
    const names = await callOk(client, "list_named_ranges", { path: book });
    check(JSON.stringify(names) === '[{"name":"Inputs","ref":"Sheet1!$A$1:$A$3"}]', `list_named_ranges ${JSON.stringify(names)}`);

    // The tools that change a workbook, on a copy.
    const copy = join(work, "copy.xlsx");
    copyFileSync(book, copy);
    await call(client, "add_named_range", { path: copy, name: "Total", ref: "Sheet1!$C$1", comment: "the sum" }).then((r) => check(!r.isError, `add_named_range: ${r.content[0].text}`));
    await call(client, "edit_named_range", { path: copy, name: "Inputs", newName: "Numbers" }).then((r) => check(!r.isError, `edit_named_range: ${r.content[0].text}`));
    await call(client, "remove_named_range", { path: copy, name: "Total" }).then((r) => check(!r.isError, `remove_named_range: ${r.content[0].text}`));
    const after = await callOk(client, "list_named_ranges", { path: copy });
    check(JSON.stringify(after.map((n) => n.name)) === '["Numbers"]', `names after the changes ${JSON.stringify(after)}`);
    check(JSON.stringify(await callOk(client, "list_named_ranges", { path: book })) === JSON.stringify(names), "the original is untouched");

    const bad = await call(client, "list_sheets", {});
    check(bad.isError === true && bad.content[0].text === 'required argument "path" not found', "argument error");
    let protocolError = null;
    try {
      await client.callTool({ name: "no_such_tool", arguments: {} });
    } catch (e) {
      protocolError = e;
    }
    check(protocolError && /tool 'no_such_tool' not found: tool not found/.test(String(protocolError.message)), `unknown tool: ${protocolError}`);
    console.log(`mcp client modern test: pinned 2026-07-28 ok (${tools.length} tools, each called)`);
  } finally {
    await finish(session, "pinned");
  }
}

// Confined to one folder: every tool, on paths inside and on paths that lead outside by "..", by a
// link at the file or at a parent folder, or directly; the workbook outside is never read.
async function confined(binary, book, work) {
  const inside = join(work, "inside");
  const outside = join(work, "outside");
  mkdirSync(inside);
  mkdirSync(outside);
  copyFileSync(book, join(inside, "book.xlsx"));
  copyFileSync(book, join(outside, "book.xlsx"));
  symlinkSync(join(outside, "book.xlsx"), join(inside, "escape.xlsx"));
  symlinkSync(outside, join(inside, "outdir"));
  symlinkSync(join(inside, "book.xlsx"), join(inside, "same.xlsx"));
  const folder = realpathSync(inside);
  const session = await connect(binary, "pinned", ["--allow-dir", inside]);
  const { client } = session;
  try {
    check(client.getInstructions()?.includes(JSON.stringify(folder)), `confined: instructions ${JSON.stringify(client.getInstructions())}`);
    const cases = [
      [join(inside, "book.xlsx"), true],
      [join(inside, "same.xlsx"), true],
      [join(inside, "..", "outside", "book.xlsx"), false],
      [join(inside, "escape.xlsx"), false],
      [join(inside, "outdir", "book.xlsx"), false],
      [join(outside, "book.xlsx"), false],
    ];
    for (const [path, allowed] of cases) {
      const calls = [
        ["list_sheets", { path }],
        ["read_excel_range", { path, sheetName: "Sheet1", range: "A1:C1" }],
        ["get_cell_formula", { path, sheetName: "Sheet1", cell: "C1" }],
        ["list_named_ranges", { path }],
        ["list_data_validations", { path, sheetName: "Sheet1" }],
        ["add_named_range", { path, name: "Added", ref: "Sheet1!$A$1" }],
        ["edit_named_range", { path, name: "Added", newComment: "c" }],
        ["remove_named_range", { path, name: "Added" }],
      ];
      for (const [tool, args] of calls) {
        const result = await call(client, tool, args);
        const text = result.content[0].text;
        if (allowed) {
          check(!result.isError, `confined ${tool} ${path}: ${text}`);
        } else {
          const shown = JSON.stringify(resolve(path));
          check(result.isError && text === `failed to open file: ${shown} is outside the folders this server may use: ${JSON.stringify(folder)}`, `confined ${tool} ${path}: ${text}`);
        }
      }
    }
    console.log(`mcp client modern test: confined to one folder ok (${cases.length} paths, every tool)`);
  } finally {
    await finish(session, "confined");
  }
}

// Auto: the discovery probe finds 2026-07-28 and the client stays on it.
async function auto(binary, book) {
  const session = await connect(binary, "auto");
  const { client } = session;
  try {
    check(client.getProtocolEra() === "modern", `auto: era ${client.getProtocolEra()}`);
    check(client.getNegotiatedProtocolVersion() === "2026-07-28", `auto: version ${client.getNegotiatedProtocolVersion()}`);
    checkServer(client, "auto");
    await checkListing(client, "auto");
    check(JSON.stringify(await callOk(client, "list_sheets", { path: book })) === '["Sheet1"]', "auto: list_sheets");
    console.log("mcp client modern test: auto chose 2026-07-28");
  } finally {
    await finish(session, "auto");
  }
}

// Legacy: the initialize handshake at 2025-11-25, as before.
async function legacy(binary, book) {
  const session = await connect(binary, "legacy");
  const { client } = session;
  try {
    check(client.getProtocolEra() === "legacy", `legacy: era ${client.getProtocolEra()}`);
    check(client.getNegotiatedProtocolVersion() === "2025-11-25", `legacy: version ${client.getNegotiatedProtocolVersion()}`);
    checkServer(client, "legacy");
    check(client.getServerCapabilities()?.tools?.listChanged === true, "legacy: tools capability");
    await checkListing(client, "legacy");
    check(JSON.stringify(await callOk(client, "list_sheets", { path: book })) === '["Sheet1"]', "legacy: list_sheets");
    await client.ping();
    console.log("mcp client modern test: legacy 2025-11-25 ok");
  } finally {
    await finish(session, "legacy");
  }
}

async function main() {
  const binary = process.argv[2];
  check(binary, "usage: node client_test.mjs <server binary>");
  const here = dirname(fileURLToPath(import.meta.url));
  const work = mkdtempSync(join(tmpdir(), "tabulon-client-modern-"));
  try {
    const book = join(work, "book.xlsx");
    execFileSync("python3", [join(here, "..", "mcp_client", "make_workbook.py"), book]);
    await pinned(binary, book, work);
    await confined(binary, book, work);
    await auto(binary, book);
    await legacy(binary, book);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`mcp client modern test: FAILED: ${e.message}`);
  process.exit(1);
});
