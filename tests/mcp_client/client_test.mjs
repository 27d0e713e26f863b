// Drives the built server with the MCP SDK's own client over stdio: handshake, tool listing and
// one tool call. Usage: node client_test.mjs <server binary>. Exits non-zero on any failure.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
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

async function main() {
  const binary = process.argv[2];
  check(binary, "usage: node client_test.mjs <server binary>");
  const here = dirname(fileURLToPath(import.meta.url));
  const work = mkdtempSync(join(tmpdir(), "tabulon-client-"));
  const workbook = join(work, "book.xlsx");
  execFileSync("python3", [join(here, "make_workbook.py"), workbook]);

  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", TZ: process.env.TZ ?? "UTC", TMPDIR: process.env.TMPDIR ?? tmpdir() };
  // The Windows server runs under wine, in the wine prefix of the run.
  const windows = binary.endsWith(".exe");
  if (windows) {
    for (const [name, value] of Object.entries(process.env)) {
      if (name.startsWith("WINE") || name === "HOME") env[name] = value;
    }
  }
  const transport = new StdioClientTransport({
    command: windows ? "wine" : resolve(binary),
    args: windows ? [resolve(binary)] : [],
    env,
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "tabulon-client-test", version: "1.0.0" });
  try {
    await client.connect(transport);
    const info = client.getServerVersion();
    check(info?.name === "tabulon" && info?.version === "0.1.7", `server info ${JSON.stringify(info)}`);
    check(client.getServerCapabilities()?.tools?.listChanged === true, "tools capability");

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    check(JSON.stringify(names) === JSON.stringify(expectedTools), `tools ${JSON.stringify(names)}`);
    const edit = tools.find((t) => t.name === "edit_named_range");
    check(edit.inputSchema.properties.clearComment.type === "boolean", "clearComment is boolean");
    check(JSON.stringify(edit.inputSchema.required) === '["path","name"]', "edit_named_range required");

    const result = await client.callTool({ name: "list_sheets", arguments: { path: workbook } });
    check(result.content.length === 1 && result.content[0].type === "text", "one text item");
    check(!result.isError, `list_sheets failed: ${result.content[0].text}`);
    check(result.content[0].text === '[\n  "Sheet1"\n]', `sheets ${JSON.stringify(result.content[0].text)}`);

    // Tools that only read say so; the three that change a workbook do not.
    const readOnly = ["get_cell_formula", "list_data_validations", "list_named_ranges", "list_sheets", "read_excel_range"];
    for (const tool of tools) {
      const expected = readOnly.includes(tool.name)
        ? { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true }
        : { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true };
      check(JSON.stringify(tool.annotations) === JSON.stringify(expected), `${tool.name} annotations ${JSON.stringify(tool.annotations)}`);
    }

    // A read too large for one line is refused with a smaller range to read instead, and the
    // connection goes on working; the largest read under the bound arrives whole.
    const read = (range) => client.callTool({ name: "read_excel_range", arguments: { path: workbook, sheetName: "Sheet1", range } });
    const refused = await read("A1:P65536");
    check(refused.isError === true, "A1:P65536 is refused");
    const shape = /^range "A1:P65536" would answer with (\d+\.\d) MiB, more than the 8 MiB one call may return \(the sheet's data is in A1:P120\); read fewer rows at a time, such as "A1:P(\d+)"$/;
    const match = shape.exec(refused.content[0].text);
    check(match, `refusal ${JSON.stringify(refused.content[0].text)}`);
    const suggested = await read(`A1:P${match[2]}`);
    check(!suggested.isError, `the suggested range fails: ${suggested.content[0].text.slice(0, 200)}`);
    let fits = Number(match[2]);
    let refusedRows = 65536;
    while (refusedRows - fits > 1) {
      const middle = Math.floor((fits + refusedRows) / 2);
      const answer = await read(`A1:P${middle}`);
      if (answer.isError) {
        check(/would answer with/.test(answer.content[0].text), `A1:P${middle}: ${answer.content[0].text.slice(0, 200)}`);
        refusedRows = middle;
      } else {
        fits = middle;
      }
    }
    const largest = await read(`A1:P${fits}`);
    check(!largest.isError && JSON.parse(largest.content[0].text).length === 16 * fits, `A1:P${fits} arrives whole`);
    check(JSON.parse(largest.content[0].text)[1].value === "Total", "B1 reads Total");
    const after = await client.callTool({ name: "list_sheets", arguments: { path: workbook } });
    check(!after.isError && after.content[0].text === '[\n  "Sheet1"\n]', "the connection works after a refused read");
    console.log(`mcp client test: largest read A1:P${fits} (${largest.content[0].text.length} characters of text), A1:P${refusedRows} refused`);

    const bad = await client.callTool({ name: "list_sheets", arguments: {} });
    check(bad.isError === true && bad.content[0].text === 'required argument "path" not found', "argument error");

    let protocolError = null;
    try {
      await client.callTool({ name: "no_such_tool", arguments: {} });
    } catch (e) {
      protocolError = e;
    }
    check(protocolError && /tool 'no_such_tool' not found: tool not found/.test(String(protocolError.message)), `unknown tool: ${protocolError}`);

    await client.ping();
    console.log(`mcp client test: ok (${names.length} tools)`);
  } finally {
    await client.close();
    rmSync(work, { recursive: true, force: true });
  }
  check(stderr.startsWith("Tabulon Server running on stdio\n"), `stderr ${JSON.stringify(stderr)}`);
}

main().catch((e) => {
  console.error(`mcp client test: FAILED: ${e.message}`);
  process.exit(1);
});
