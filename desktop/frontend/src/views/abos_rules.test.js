import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage } from "../texts/texts.js";
import { changedText, pendingNote } from "./abos_rules.js";

setLanguage("en");

test("the note of a row: only a subscribed realm not yet in the mirror waits", () => {
  const table = [
    [{ subscribed: true, filled: false }, "will be fetched the next time you connect"],
    [{ subscribed: true, filled: true }, ""],
    [{ subscribed: false, filled: false }, ""],
    [{ subscribed: false, filled: true }, ""],
    // A reply without the flag counts as filled, as the command's default is.
    [{ subscribed: true }, ""],
  ];
  for (const [row, note] of table) assert.equal(pendingNote(row), note, JSON.stringify(row));
});

test("the text after a change: unsubscribed, subscribed now, or subscribed for the next connection", () => {
  const table = [
    [false, "client", "Unsubscribed from R4 – the content was removed from your mirror."],
    [false, "offline", "Unsubscribed from R4 – the content was removed from your mirror."],
    [true, "client", "Subscribed to R4 – the content is now in your mirror."],
    [true, "offline", "Subscribed to R4 – the content will be fetched the next time you connect."],
  ];
  for (const [on, mode, text] of table) assert.equal(changedText(on, mode, 4), text, `${on} ${mode}`);
});
