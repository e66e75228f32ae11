// Runs the program on a self-test page and does for the page what a page
// cannot do itself: real input through xdotool and helper programs started
// beside it. The page asks on standard error with lines
//   orvalin self-test step: xdotool ["key","ctrl+s"]
//   orvalin self-test step: spawn ["/path/to/prog","arg"]
//   orvalin self-test step: expect ["text"]
// and watches for the effect itself; "expect" asks that a later line of
// the program hold the text, else the run fails. Ends with the program's
// status.
//
// usage: node drive.mjs PROGRAM [ARGS...]
import { spawn, execFile } from "node:child_process";
import { createInterface } from "node:readline";
import { constants } from "node:os";

const STEP = "orvalin self-test step: ";
const [program, ...args] = process.argv.slice(2);
if (!program) {
  process.stderr.write("usage: node drive.mjs PROGRAM [ARGS...]\n");
  process.exit(2);
}

const helpers = [];
const expected = [];
const child = spawn(program, args, { stdio: ["ignore", "inherit", "pipe"] });
const lines = createInterface({ input: child.stderr });
lines.on("line", (line) => {
  process.stderr.write(line + "\n");
  for (const e of expected) e.seen ||= line.includes(e.text);
  if (!line.startsWith(STEP)) return;
  const rest = line.slice(STEP.length);
  const space = rest.indexOf(" ");
  const verb = space < 0 ? rest : rest.slice(0, space);
  let argv;
  try {
    argv = space < 0 ? [] : JSON.parse(rest.slice(space + 1));
  } catch {
    return;
  }
  if (!Array.isArray(argv) || !argv.every((a) => typeof a === "string")) return;
  if (verb === "xdotool") {
    execFile("xdotool", argv, (err, _out, errText) => {
      if (err) process.stderr.write(`drive: xdotool ${argv.join(" ")} failed: ${errText || err.message}\n`);
    });
  } else if (verb === "expect" && argv.length === 1) {
    expected.push({ text: argv[0], seen: false });
  } else if (verb === "spawn" && argv.length > 0) {
    const h = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "inherit", "inherit"] });
    h.on("error", (e) => process.stderr.write(`drive: ${argv[0]}: ${e.message}\n`));
    helpers.push(h);
  }
});
child.on("error", (e) => {
  process.stderr.write(`drive: ${program}: ${e.message}\n`);
  process.exit(2);
});
// The last lines may still be in the pipe as the program ends: finish once
// it is drained, or shortly after should a web process keep it open.
let ended = null;
let drained = false;
function finish() {
  const { code, signal } = ended;
  for (const h of helpers) if (h.exitCode === null) h.kill("SIGTERM");
  const missing = expected.filter((e) => !e.seen);
  for (const e of missing) process.stderr.write(`drive: no line of the program held: ${e.text}\n`);
  if (code === 0 && missing.length > 0) process.exit(1);
  process.exit(code !== null ? code : 128 + (constants.signals[signal] || 0));
}
child.on("exit", (code, signal) => {
  ended = { code, signal };
  if (drained) finish();
  else setTimeout(finish, 3000);
});
lines.on("close", () => {
  drained = true;
  if (ended) finish();
});
