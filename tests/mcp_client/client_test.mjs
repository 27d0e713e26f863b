// Drives the built server with the MCP SDK's own client over stdio: handshake, tool listing and
// one tool call. Usage: node client_test.mjs <server binary>. Exits non-zero on any failure.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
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
  const corpusFile = resolve(here, "../../../shared/corpus/calamine__date.xlsx");
  const work = mkdtempSync(join(tmpdir(), "tabulon-client-"));
  const workbook = join(work, "date.xlsx");
  copyFileSync(corpusFile, workbook);

  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", TZ: process.env.TZ ?? "UTC", TMPDIR: process.env.TMPDIR ?? tmpdir() };
  const transport = new StdioClientTransport({ command: resolve(binary), args: [], env, stderr: "pipe" });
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
