// Tables in the Markdown editor on the built bundle in Chromium, with real
// key presses: Tab and Shift-Tab from cell to cell and the appended row,
// typing into a selected cell, and spreadsheet data pasted as a table with
// one undo back to the pasted text.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, startupReply } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const asset = (re) => assetPath(dist, re);

let h;
let page;
before(async () => {
  h = await Harness.start({ dist, handler: startupReply });
  page = await h.open("tastenkuerzel", "#tastenkuerzel");
  await page.waitForSelector(".keys-window");
  await page.evaluate(async (mdhelp) => {
    window.md = await import(mdhelp);
    // A fresh editor over the whole window, the cursor at `at`.
    window.mk = (text, at) => {
      if (window.ed) window.ed.view.dom.parentNode.remove();
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;inset:0;z-index:1000;background:#fff";
      document.body.append(host);
      window.ed = window.md.createEditor(host, () => {}, () => {});
      window.ed.setText(text);
      window.ed.view.dispatch({ selection: { anchor: at } });
      window.ed.view.focus();
    };
  }, asset(/^mdhelp-\w+\.js$/));
});
after(() => h && h.close());
afterEach(async () => {
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the page reported errors");
});

// The text with the selection marked: "‸" a cursor, "«…»" a range.
async function mk(marked) {
  const at = Math.max(0, marked.indexOf("‸"));
  await page.evaluate(([t, a]) => window.mk(t, a), [marked.replace("‸", ""), at]);
}
const shown = () =>
  page.evaluate(() => {
    const s = window.ed.view.state.selection.main;
    const t = window.ed.getText();
    if (s.empty) return t.slice(0, s.from) + "‸" + t.slice(s.from);
    return t.slice(0, s.from) + "«" + t.slice(s.from, s.to) + "»" + t.slice(s.to);
  });
const text = () => page.evaluate(() => window.ed.getText());
const press = (key) => page.keyboard.press(key);
const toasts = () => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));

test("Tab and Shift-Tab walk the cells, Tab appends a row at the end, Shift-Tab stops at the first cell", async () => {
  await mk("Intro\n\n| Name | Qty |\n|:--|--:|\n| 日本 | 3 |\n\nafter");
  // The cursor in the middle of the header's first cell.
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 10 } }));
  const table = (...rows) => "Intro\n\n" + rows.join("\n") + "\n\nafter";
  const head = "| Name | Qty |";
  const delim = "| :--- | --: |";
  await press("Tab");
  assert.equal(await shown(), table("| Name | «Qty» |", delim, "| 日本 |   3 |"));
  await press("Tab");
  assert.equal(await shown(), table(head, delim, "| «日本» |   3 |"));
  // Typing replaces the selected cell; the next Tab lines the table up.
  await page.keyboard.type("東京タワー");
  await press("Tab");
  assert.equal(await shown(), table("| Name       | Qty |", "| :--------- | --: |", "| 東京タワー |   «3» |"));
  await press("Tab");
  assert.equal(
    await shown(),
    table("| Name       | Qty |", "| :--------- | --: |", "| 東京タワー |   3 |", "| ‸           |     |"),
  );
  await page.keyboard.type("x");
  await press("Tab");
  await page.keyboard.type("12");
  assert.equal(
    await shown(),
    table("| Name       | Qty |", "| :--------- | --: |", "| 東京タワー |   3 |", "| x          | 12‸    |"),
  );
  await press("Shift+Tab");
  assert.equal(
    await shown(),
    table("| Name       | Qty |", "| :--------- | --: |", "| 東京タワー |   3 |", "| «x»          |  12 |"),
  );
  for (const want of ["3", "東京タワー", "Qty", "Name", "Name"]) {
    await press("Shift+Tab");
    const s = await page.evaluate(() => window.ed.view.state.sliceDoc(window.ed.view.state.selection.main.from, window.ed.view.state.selection.main.to));
    assert.equal(s, want);
  }
  await press("Tab");
  assert.match(await shown(), /\| Name {7}\| «Qty» \|/);
});

test("Tab outside a table is not taken, and a table without body rows gets one", async () => {
  await mk("plain‸ text");
  await press("Tab");
  assert.equal(await text(), "plain text");
  await mk("| a | b‸ |\n|---|---|");
  await press("Tab");
  assert.equal(await shown(), "| a   | b   |\n| --- | --- |\n| ‸    |     |");
  await press("Shift+Tab");
  assert.equal(await shown(), "| a   | «b»   |\n| --- | --- |\n|     |     |");
});

test("a new table of a size, filled by typing and Tab; operations and their refusals on the real editor", async () => {
  await mk("Notes‸");
  assert.equal(await page.evaluate(() => window.md.insertTable(window.ed.view, 2, 2)), true);
  assert.equal(await shown(), "Notes\n\n| «Column 1» | Column 2 |\n| -------- | -------- |\n|          |          |\n");
  await page.keyboard.type("名前");
  await press("Tab");
  await page.keyboard.type("Wert");
  await press("Tab");
  await page.keyboard.type("東京");
  // Each Tab lined the table up; the last cell is as typed.
  assert.equal(await text(), "Notes\n\n| 名前 | Wert |\n| ---- | ---- |\n| 東京     |      |\n");
  const op = (name) => page.evaluate((n) => window.md.tableOperation(window.ed.view, n), name);
  assert.equal(await op("colDel"), true);
  assert.equal(await shown(), "Notes\n\n| Wert |\n| ---- |\n| ‸     |\n");
  assert.equal(await op("colDel"), true);
  assert.equal(await op("rowDel"), true);
  assert.equal(await shown(), "Notes\n\n| «Wert» |\n| ---- |\n");
  assert.equal(await op("rowDel"), true);
  assert.deepEqual(await toasts(), ["The last column stays.", "The header row stays – every table needs one."]);
  assert.equal(await page.evaluate(() => document.activeElement === window.ed.view.contentDOM), true);
  await page.evaluate(() => window.ed.setReadOnly(true));
  assert.equal(await op("format"), false);
  assert.equal(await page.evaluate(() => window.md.insertTable(window.ed.view, 2, 2)), false);
});

// Pastes through the system clipboard and the real paste key.
async function paste(data) {
  await page.evaluate((t) => navigator.clipboard.writeText(t), data);
  await press("Control+v");
}

test("spreadsheet data pastes as a table; one undo gives back the pasted text", async () => {
  const cases = [
    ["Name\tQty\nApple\t3\n", "| Name  | Qty |\n| ----- | --- |\n| Apple | 3   |", "2 × 2"],
    ["a;b;c\r\n1;2,5;3\r\n", "| a   | b   | c   |\n| --- | --- | --- |\n| 1   | 2,5 | 3   |", "3 × 2"],
    [
      'name,note\n"Doe, J.","say ""hi""\nand go"\nx|y,z',
      '| name    | note            |\n| ------- | --------------- |\n| Doe, J. | say "hi" and go |\n| x\\|y    | z               |',
      "2 × 3",
    ],
  ];
  for (const [data, table, size] of cases) {
    await mk("Before‸\nafter");
    await paste(data);
    assert.equal(await shown(), "Before\n\n" + table + "‸\n\nafter", JSON.stringify(data));
    assert.deepEqual(await toasts(), [`Pasted as a table (${size}). Ctrl+Z turns it back into plain text.`]);
    await press("Control+z");
    // The editor keeps its own line breaks.
    assert.equal(await text(), "Before" + data.replace(/\r\n?/g, "\n") + "\nafter", "one undo: " + JSON.stringify(data));
    await press("Control+z");
    assert.equal(await text(), "Before\nafter");
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  }
});

test("texts that are no table, pastes in tables and code, and overlong texts paste as they are", async () => {
  const cases = [
    ["x‸", "a, b\n1, 2"], // a blank after a comma is prose
    ["x‸", "a,b\n1,2,3"],
    ["x‸", "one line,two"],
    ["| a | b‸ |\n|---|---|", "1,2\n3,4"],
    ["```\ncode‸\n```", "1,2\n3,4"],
    ["`co‸de`", "1,2\n3,4"],
  ];
  for (const [before, data] of cases) {
    await mk(before);
    await paste(data);
    const at = before.indexOf("‸");
    assert.equal(await text(), before.slice(0, at) + data + before.slice(at + 1), JSON.stringify(data));
    assert.deepEqual(await toasts(), []);
  }
  // Over 2,000,000 characters: the ordinary paste, even of table data.
  await mk("‸");
  const long = await page.evaluate(async () => {
    const t = "a,b\n" + "1,2\n".repeat(499999) + "ab";
    const dt = new DataTransfer();
    dt.setData("text/plain", t);
    window.ed.view.contentDOM.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    return [t.length, window.ed.getText() === t];
  });
  assert.deepEqual(long, [2000002, true]);
  assert.deepEqual(await toasts(), []);
});

test("a read-only editor takes no paste and no Tab", async () => {
  await mk("| a‸ | b |\n|---|---|");
  await page.evaluate(() => window.ed.setReadOnly(true));
  await press("Tab");
  await page.evaluate(() => window.ed.view.focus());
  await paste("1,2\n3,4");
  assert.equal(await text(), "| a | b |\n|---|---|");
  assert.deepEqual(await toasts(), []);
});
