// Drives `tarv _inspection-mcp SOURCE` with the official MCP client over
// standard input and output and checks what a reviewing agent would see.
// Usage: node inspection_client.mjs TARV SOURCE EXPECTED
// EXPECTED is a JSON file: {diff, changed, readFile, search}. Exits 0 when
// every check holds, else 1 with the failures on standard error.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tarv, source, expectedFile] = process.argv.slice(2);
const expected = JSON.parse(readFileSync(expectedFile, "utf8"));
const failures = [];
const check = (what, actual, wanted) => {
  const a = JSON.stringify(actual);
  const w = JSON.stringify(wanted);
  if (a !== w) failures.push(`${what}: got ${a.slice(0, 400)}, wanted ${w.slice(0, 400)}`);
};

const transport = new StdioClientTransport({
  command: tarv,
  args: ["_inspection-mcp", source],
  env: { PATH: process.env.PATH, HOME: process.env.HOME },
  stderr: "inherit",
});
const client = new Client({ name: "tarv-test", version: "1.0.0" });
await client.connect(transport);
check("server", client.getServerVersion(), { name: "tarv-inspection", version: "1.0.0" });
check("capabilities", client.getServerCapabilities(), { tools: {} });

const { tools } = await client.listTools();
check("tool names", tools.map((t) => t.name), ["list_files", "read_file", "diff", "search"]);

// Every tool result is one text item; the paged ones hold JSON.
const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name} failed: ${result.content[0].text}`);
  return result.content[0].text;
};

let patch = "";
let pages = 0;
for (let offset = 0; offset !== null; pages++) {
  const page = JSON.parse(await call("diff", { offset, count: 200000 }));
  check(`diff page ${pages} offset`, page.offset, offset);
  patch += page.patch;
  offset = page.nextOffset;
  if (pages > 100) throw new Error("diff pages never end");
}
check("diff pages", pages > 1, true);
check("joined diff", patch === expected.diff, true);

let changed = [];
for (let offset = 0; offset !== null; ) {
  const page = JSON.parse(await call("list_files", { changed_only: true, offset, count: 4 }));
  changed = changed.concat(page.files);
  offset = page.nextOffset;
}
check("changed paths", changed, expected.changed);

check("read_file", await call("read_file", { path: "a.txt" }), expected.readFile);
check("search", await call("search", { text: "hello" }), expected.search);
await client.ping();

// Closing standard input ends the server with status 0.
const child = transport._process;
const ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
child.stdin.end();
const timer = setTimeout(() => failures.push("the server did not exit after its input closed"), 20000);
check("exit", await ended, { code: 0, signal: null });
clearTimeout(timer);
await client.close();

if (failures.length) {
  for (const failure of failures) console.error(failure);
  process.exit(1);
}
console.log("ok");
