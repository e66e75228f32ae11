// The Markdown help window on the built bundle in Chromium: the filter by
// text and notation, copying a notation, the pin, the note rows, the
// rendered results in both themes, opening it twice, and no policy
// violation while every sample renders.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
// The `mdhelp` module's own file: the same module instance as the entry's.
const MDHELP = () => assetPath(dist, /^mdhelp-\w+\.js$/);

let file;
function handler(cmd) {
  switch (cmd) {
    case "settings_load":
      return structuredClone(file);
    case "settings_save":
    case "menu_set":
    case "menu_enable":
    case "window_theme":
    case "tour_config":
    case "session_info":
      return null;
    default:
      return Harness.PASS;
  }
}

let h;
before(async () => {
  h = await Harness.start({ dist, handler });
  // Every page counts the policy's refusals from its first script on.
  await h.context.addInitScript(() => {
    window.violations = [];
    addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective + " " + e.blockedURI));
  });
});
after(() => h && h.close());
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  h.calls.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});


const ROW = (what) => `.mh-row:has(.mh-what:text-is(${JSON.stringify(what)}))`;

// The help window; with `rendered`, once every result is in.
async function openHelp(theme = "light", { pin = null, rendered = false } = {}) {
  file = { language: "en", theme };
  const page = await h.open("mdhelp", "#md-hilfe");
  if (pin !== null) {
    await page.evaluate((v) => localStorage.setItem("orvalin.mdhelp.pin", v), pin);
    await page.reload();
  }
  await page.waitForSelector(".mdhelp-window");
  if (!rendered) return page;
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll(".mh-result:not(.mh-note)")].every((r) => r.childElementCount > 0) &&
      document.querySelector(".mh-result svg") !== null,
    null,
    { timeout: 20000 },
  );
  return page;
}

const visible = (page, sel) =>
  page.$$eval(sel, (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.querySelector(".mh-what, .mh-sec-title").textContent));

test("the filter narrows by translated text and by notation; Escape brings all back", async () => {
  const page = await openHelp();
  assert.equal(await page.evaluate(() => document.activeElement.className), "mh-q");
  assert.equal(await page.getAttribute(".mh-q", "placeholder"), "Filter … (e.g. bold, list, fraction)");
  const all = (await visible(page, ".mh-row")).length;
  assert.equal(all, 40);
  assert.deepEqual(
    await page.$$eval(".mh-nav .chip", (c) => c.map((e) => e.dataset.sec)),
    ["text", "headings", "lists", "links", "quotes", "code", "tables", "math", "diagrams", "escape"],
  );

  await page.keyboard.type("  FRACTION ");
  assert.deepEqual(await visible(page, ".mh-row"), ["Fraction"]);
  assert.deepEqual(await visible(page, ".mh-sec"), ["Formulas"]);
  assert.equal(await page.isHidden(".mh-none"), true);

  await page.fill(".mh-q", "\\frac");
  assert.deepEqual(await visible(page, ".mh-row"), ["Display formula (centered)", "Fraction", "Sum with limits"]);

  // The sample words are searched as the rows show them.
  await page.fill(".mh-q", "second item");
  assert.deepEqual(await visible(page, ".mh-row"), ["Bulleted list", "Numbered list", "Sub-items: indent by two spaces"]);
  assert.deepEqual(await visible(page, ".mh-sec"), ["Lists"]);

  await page.fill(".mh-q", "zzzz");
  assert.deepEqual(await visible(page, ".mh-sec"), []);
  assert.equal(await page.isVisible(".mh-none"), true);
  assert.equal(await page.textContent(".mh-none"), "Nothing found.");

  await page.press(".mh-q", "Escape");
  assert.equal(await page.inputValue(".mh-q"), "");
  assert.equal((await visible(page, ".mh-row")).length, all);
  assert.equal(await page.isHidden(".mh-none"), true);

  // The intro's link opens the shortcut window.
  assert.equal(await page.textContent(".mh-intro .mh-keys"), "Keyboard Shortcuts …");
  await page.click(".mh-keys");
  for (let i = 0; i < 200 && !h.windows.has("tastenkuerzel"); i++) await sleep(20);
  await h.page("tastenkuerzel").waitForSelector(".keys-window");
});

test("a click copies the notation and shows the mark for a moment", async () => {
  const page = await openHelp();
  // The clipboard answers the focused page only.
  await page.bringToFront();
  const button = page.locator(ROW("Bold") + " .mh-syntax");
  assert.equal(await button.getAttribute("title"), "Click to copy");
  assert.equal(await button.locator(".mh-copied").isHidden(), true);
  // The mark shows only for a moment: note when it shows, however briefly.
  await button.locator(".mh-copied").evaluate((mark) => {
    window.copiedShown = false;
    new MutationObserver(() => {
      if (!mark.hidden) window.copiedShown = true;
    }).observe(mark, { attributes: true, attributeFilter: ["hidden"] });
  });
  const clicked = Date.now();
  await button.click();
  await until(() => page.evaluate(() => window.copiedShown), "the copied mark");
  assert.equal(await button.locator(".mh-copied").textContent(), "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "**word**");

  // Several lines go as they are shown.
  await page.locator(ROW("Flowchart (arrows between boxes)") + " .mh-syntax").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "```mermaid\nflowchart LR\n  A[Start] --> B[Goal]\n```");

  // The mark goes after 1200 ms (later on a busy machine, never sooner).
  await button.locator(".mh-copied").waitFor({ state: "hidden", timeout: 10000 });
  assert.ok(Date.now() - clicked >= 1200, "the mark stayed for the while");
});

test("the pin is kept in local storage and keeps the window above", async () => {
  const keepAbove = () => h.calls.filter((c) => c.cmd === "shell:window_set_keep_above").map((c) => c.args.on);
  let page = await openHelp("light", { pin: "not json" });
  assert.equal(await page.getAttribute(".mh-pin", "title"), "Always on top");
  assert.equal(await page.locator(".mh-pin.on").count(), 0);
  assert.deepEqual(keepAbove(), []);
  await page.click(".mh-pin");
  assert.equal(await page.locator(".mh-pin.on").count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("orvalin.mdhelp.pin")), "true");
  assert.deepEqual(keepAbove(), [true]);
  assert.equal(h.windows.get("mdhelp").options.keepAbove, true);

  // The next window starts pinned.
  await page.close();
  h.calls.length = 0;
  page = await openHelp();
  assert.equal(await page.locator(".mh-pin.on").count(), 1);
  assert.deepEqual(keepAbove(), [true]);
  await page.click(".mh-pin");
  assert.equal(await page.locator(".mh-pin.on").count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("orvalin.mdhelp.pin")), "false");
  assert.deepEqual(keepAbove(), [true, false]);
});

test("rows with a note show it instead of a result; web images are never asked for", async () => {
  const page = await openHelp("light", { rendered: true });
  const notes = await page.$$eval(".mh-row:has(.mh-note)", (rows) =>
    rows.map((r) => [r.querySelector(".mh-what").textContent, r.querySelector(".mh-result").textContent, r.querySelector(".mh-result").childElementCount]),
  );
  assert.deepEqual(notes, [
    ["DB link to an address", "Target = address from “Copy address”; a click in the preview opens it in a workspace window", 0],
    ["Image from an address", "Images from web addresses are not shown. Pictures come from the attachments of this u-line, by their file name (see the next row).", 0],
    ["Image from attachments (file name only)", "Shows the attachment “skizze.png” of this u-line – also in exports.", 0],
  ]);
  assert.equal(await page.textContent(ROW("Image from an address") + " .mh-syntax pre"), "![Sketch](https://example.com/bild.png)");
  assert.equal(await page.locator(".mh-result img").count(), 0);
  // Keys: key notation shown as keys, the range of heading keys as it is.
  const keys = await page.$$eval(".mh-row", (rows) =>
    Object.fromEntries(rows.map((r) => [r.querySelector(".mh-what").textContent, r.querySelector(".mh-key").textContent])),
  );
  assert.equal(keys["Bold"], "Ctrl+B");
  assert.equal(keys["Strikethrough"], "Ctrl+Shift+X");
  assert.equal(keys["DB link to an address"], "Ctrl+Alt+K");
  assert.equal(keys["Headings 4 to 6: #### to ######"], "Ctrl+4 … Ctrl+6");
  assert.equal(keys["Nested quote"], "");
  assert.equal(await page.locator(".mh-key kbd").count(), 16);
});

test("results render formulas and the flowchart in the window's theme, without a policy violation", async () => {
  const fills = [];
  for (const theme of ["light", "dark"]) {
    const page = await openHelp(theme, { rendered: true });
    assert.equal(await page.getAttribute("html", "data-theme"), theme);
    for (const what of ["Inline formula", "Display formula (centered)", "Fraction", "Sum with limits", "Greek letters"]) {
      assert.ok((await page.locator(ROW(what) + " .mh-result .katex").count()) > 0, what);
      assert.equal(await page.locator(ROW(what) + " .mh-result .katex-error").count(), 0, what);
    }
    assert.equal(await page.locator(ROW("Flowchart (arrows between boxes)") + " .mh-result svg").count(), 1);
    assert.match(await page.textContent(ROW("Flowchart (arrows between boxes)") + " .mh-result svg"), /Start[\s\S]*Goal/);
    fills.push(await page.$eval(ROW("Flowchart (arrows between boxes)") + " .mh-result svg .node rect", (r) => getComputedStyle(r).fill));
    assert.equal(await page.locator(ROW("Bold") + " .mh-result strong").textContent(), "word");
    assert.equal(await page.locator(ROW("Task list (x = done)") + " .mh-result input[type=checkbox]").count(), 2);
    assert.equal(await page.locator(ROW("Simple table: header, separator, rows") + " .mh-result table td").count(), 4);
    assert.equal(await page.locator(ROW("Vertical bar inside a table cell") + " .mh-result th").first().textContent(), "a | b");
    assert.equal(await page.locator(ROW("Show asterisks instead of italics: \\ in front") + " .mh-result em").count(), 0);
    assert.equal(await page.locator(ROW("# at the start of a line without a heading") + " .mh-result h1").count(), 0);
    assert.deepEqual(await page.evaluate(() => window.violations), []);
    await page.close();
  }
  // The diagram's boxes take the theme's colours.
  assert.notEqual(fills[0], fills[1]);
});

test("opening the window twice focuses the one that is open", async () => {
  file = { language: "en", theme: "dark" };
  const other = await h.open("tastenkuerzel", "#tastenkuerzel");
  await other.waitForSelector(".keys-window");
  await other.evaluate(async (src) => {
    window.mdhelp = await import(src);
  }, MDHELP());
  await other.evaluate(() => window.mdhelp.openMdHelpWindow());
  await h.page("mdhelp").waitForSelector(".mdhelp-window");
  const creates = () => h.calls.filter((c) => c.cmd === "shell:window_create" && c.args.label === "mdhelp");
  assert.deepEqual(creates()[0].args, {
    label: "mdhelp",
    url: "index.html#md-hilfe",
    title: "Orvalin – Markdown cheat sheet",
    width: 820,
    height: 820,
    minWidth: 380,
    minHeight: 320,
    theme: "dark",
  });
  assert.equal(h.focused, "mdhelp");
  await other.evaluate(() => window.mdhelp.openMdHelpWindow());
  assert.equal(creates().length, 2);
  assert.equal(h.focused, "mdhelp");

  // From the other window again after it took the focus; the menu command
  // opens the same window.
  await h.emit("orvalin:focus-changed", true, "tastenkuerzel");
  await other.bringToFront();
  await h.emit("orvalin:menu", "mdhelp", "tastenkuerzel");
  for (let i = 0; i < 100 && creates().length < 3; i++) await sleep(20);
  assert.equal(creates().length, 3);
  assert.equal([...h.windows.keys()].filter((l) => l === "mdhelp").length, 1);
  assert.equal(h.focused, "mdhelp");
});
