import assert from "node:assert/strict";
import { test } from "node:test";
import { imageNames, linkFormStart } from "./toolbar.js";

test("image names: image endings in any case (.avif too), attached and waiting ones, each once, in the language's order", () => {
  const result = {
    items: [
      { id: 1, name: "zebra.PNG" },
      { id: 2, name: "Übersicht.avif" },
      { id: 3, name: "notes.txt" },
      { id: 4, name: "apfel.jpeg" },
      { id: 5, name: "png" },
      { id: 6, name: "archive.png.zip" },
      { id: 7, name: "Ulme.webp" },
      { id: 8, name: "b.svg" },
    ],
    pending: [
      { name: "apfel.jpeg", size: 3 },
      { name: "scan.BMP", size: 1 },
      { name: "anim.gif", size: 1 },
      { name: "photo.jpg", size: 1 },
    ],
  };
  assert.deepEqual(imageNames(result, "de-DE"), [
    "anim.gif",
    "apfel.jpeg",
    "b.svg",
    "photo.jpg",
    "scan.BMP",
    "Übersicht.avif",
    "Ulme.webp",
    "zebra.PNG",
  ]);
});

test("image names of answers without images or with broken entries", () => {
  assert.deepEqual(imageNames({ items: [], pending: [] }, "en-US"), []);
  assert.deepEqual(imageNames({ items: [{ name: "a.txt" }] }, "en-US"), []);
  assert.deepEqual(imageNames(null, "en-US"), []);
  assert.deepEqual(imageNames({ items: [null, { name: 5 }, { id: 1 }, { name: "x.png" }], pending: "no" }, "en-US"), ["x.png"]);
});

test("the link form's start: an address goes to the address field, other text to the text field", () => {
  const cases = [
    // selected text → text field, address field, focused field
    ["", "", "", "text"],
    ["https://example.org/a?b=1", "", "https://example.org/a?b=1", "text"],
    ["HTTP://example.org", "", "HTTP://example.org", "text"],
    ["mailto:someone@example.org", "", "mailto:someone@example.org", "text"],
    ["www.example.org", "", "www.example.org", "text"],
    ["www", "www", "", "url"],
    ["www.", "", "www.", "text"],
    ["https://example.org and more", "https://example.org and more", "", "url"],
    ["ftp://example.org", "ftp://example.org", "", "url"],
    ["example.org", "example.org", "", "url"],
    ["two\nlines\r\nhere", "two lines here", "", "url"],
  ];
  for (const [selected, text, url, focus] of cases) {
    assert.deepEqual(linkFormStart(selected), { text, url, focus }, JSON.stringify(selected));
  }
});
