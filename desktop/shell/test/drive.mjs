// Runs the program on a self-test page and does for the page what a page
// cannot do itself: real input through xdotool and helper programs started
// beside it. The page asks on standard error with lines
//   orvalin self-test step: xdotool ["key","ctrl+s"]
//   orvalin self-test step: spawn ["/path/to/prog","arg"]
// and watches for the effect itself. Ends with the program's status.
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
const child = spawn(program, args, { stdio: ["ignore", "inherit", "pipe"] });
const lines = createInterface({ input: child.stderr });
lines.on("line", (line) => {
  process.stderr.write(line + "\n");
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
child.on("exit", (code, signal) => {
  for (const h of helpers) if (h.exitCode === null) h.kill("SIGTERM");
  process.exit(code !== null ? code : 128 + (constants.signals[signal] || 0));
});
