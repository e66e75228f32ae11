// Typing latency in the Markdown editor against a plain textarea holding
// the same text in the same page: from the key press (the key event's time
// stamp) to the first moment after the next paint that shows the change,
// over real key presses in the middle of the text. Prints the 95th
// percentiles and their ratio for a long and a short text.
//
// usage: ORV_FRONTEND_DIST=DIST node bench/typing.bench.mjs (or bench/run.mjs)
import { Harness, assetPath, startupReply } from "../test/harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
// A key press in a textarea of 5 MiB takes seconds in Chromium: the long
// text gets fewer presses.
const RUNS = [
  { lines: 100000, goal: 1.5, keys: 40, warmup: 5 },
  { lines: 1000, goal: 2, keys: 300, warmup: 30 },
];

// Markdown of about 52 bytes a line: headings, paragraphs, lists, quotes,
// links and database links.
function sampleText(lines) {
  const out = [];
  for (let i = 0; i < lines; i++) {
    switch (i % 10) {
      case 0:
        out.push(`## Section ${i} of the notes on the project`);
        break;
      case 1:
      case 6:
        out.push("");
        break;
      case 2:
        out.push(`Some *plain* text on line ${i}, with **bold** words and a few more of them.`);
        break;
      case 3:
        out.push(`- item ${i} with \`code\` and a [link](https://x.org/${i}) to the site`);
        break;
      case 4:
        out.push(`- see [[R1 u${i + 1} v7 the plan]] for the details of the work`);
        break;
      case 5:
        out.push(`> a quoted remark on line ${i} that runs a little on and on for a while`);
        break;
      default:
        out.push(`${i % 7}. numbered entry ${i}: $a^2 + b^2$ and ~~old~~ text, kept for now`);
    }
  }
  return out.join("\n");
}

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(s.length * p) - 1))];
}

// A page of its own for each text: what one run leaves behind must not
// slow the next.
async function benchPage(h, label, mdhelp) {
  const page = await h.open(label, "#tastenkuerzel");
  await page.waitForSelector(".keys-window");
  await page.evaluate(async (src) => {
    const md = await import(src);
    // The change after a key press is waited for; then the moment after
    // the next paint (a task queued from the frame callback runs after it).
    const channel = new MessageChannel();
    let pending = null;
    channel.port1.onmessage = () => {
      const p = pending;
      pending = null;
      if (p) p.resolve(performance.now() - p.pressed);
    };
    const changed = () => {
      if (!pending || pending.seen) return;
      pending.seen = true;
      requestAnimationFrame(() => channel.port2.postMessage(0));
    };
    const pressed = (e) => {
      if (pending && pending.pressed === null) pending.pressed = e.timeStamp;
    };
    window.bench = {
      setup(text) {
        const box = document.createElement("div");
        box.className = "bench-box";
        box.style.cssText = "position:fixed;inset:0;z-index:1000;display:flex;background:#fff";
        const host = document.createElement("div");
        host.style.cssText = "flex:1;height:100%;overflow:hidden";
        const area = document.createElement("textarea");
        area.style.cssText = "flex:1;height:100%;font:14px monospace";
        box.append(host, area);
        document.body.append(box);
        this.ed = md.createEditor(host, changed, () => {});
        this.ed.setText(text);
        area.value = text;
        area.addEventListener("input", changed);
        this.area = area;
        for (const el of [host, area]) el.addEventListener("keydown", pressed, true);
      },
      focus(which) {
        const view = this.ed.view;
        if (which === "editor") {
          const line = view.state.doc.line(Math.ceil(view.state.doc.lines / 2) + 2);
          view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
          view.focus();
        } else {
          const mid = this.area.value.indexOf("\n", Math.floor(this.area.value.length / 2));
          this.area.focus();
          this.area.setSelectionRange(mid, mid);
          this.area.blur();
          this.area.focus();
        }
      },
      arm() {
        let resolve;
        const done = new Promise((r) => (resolve = r));
        pending = { pressed: null, seen: false, resolve };
        this.done = done;
      },
      wait() {
        return Promise.race([this.done, new Promise((r) => setTimeout(() => r(null), 30000))]);
      },
    };
  }, mdhelp);
  return page;
}

async function main() {
  if (!dist) throw new Error("ORV_FRONTEND_DIST names no bundle");
  const mdhelp = assetPath(dist, /^mdhelp-\w+\.js$/);
  const h = await Harness.start({ dist, handler: startupReply });
  try {
    let failed = false;
    for (const { lines, goal, keys, warmup } of RUNS) {
      const text = sampleText(lines);
      const page = await benchPage(h, "bench-" + lines, mdhelp);
      await page.evaluate((t) => window.bench.setup(t), text);
      const result = {};
      for (const which of ["textarea", "editor"]) {
        await page.evaluate((w) => window.bench.focus(w), which);
        const times = [];
        for (let i = 0; i < warmup + keys; i++) {
          await page.evaluate(() => window.bench.arm());
          await page.keyboard.press(i % 8 === 7 ? "Space" : "KeyA");
          const ms = await page.evaluate(() => window.bench.wait());
          if (ms === null) throw new Error(`no change after a key press in the ${which}`);
          if (i >= warmup) times.push(ms);
        }
        result[which] = percentile(times, 0.95);
        result[which + "Median"] = percentile(times, 0.5);
      }
      await page.close();
      const ratio = result.editor / result.textarea;
      const bytes = Buffer.byteLength(text);
      const size = bytes >= 1048576 ? (bytes / 1048576).toFixed(1) + " MiB" : Math.round(bytes / 1024) + " KiB";
      process.stdout.write(
        `typing, ${lines} lines (${size}): editor p95 ${result.editor.toFixed(1)} ms, ` +
          `textarea p95 ${result.textarea.toFixed(1)} ms, ratio ${ratio.toFixed(2)}x ` +
          `(medians ${result.editorMedian.toFixed(1)} and ${result.textareaMedian.toFixed(1)} ms) ` +
          `(goal: at most ${goal}x) ${ratio <= goal ? "met" : "NOT met"}\n`,
      );
      if (!Number.isFinite(ratio)) failed = true;
    }
    if (failed) process.exitCode = 1;
  } finally {
    await h.close();
  }
}

main().catch((e) => {
  process.stderr.write(`typing benchmark: could not measure: ${e.message}\n`);
  process.exit(1);
});
