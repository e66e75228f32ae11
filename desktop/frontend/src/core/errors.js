// Any error value, whatever its shape, as one line of text in the user's
// language. Rendering never throws: it is what the error paths call last.

import { errorText, currentLanguage } from "../texts/texts.js";

const CODED_TEXT = /^([A-Z][A-Z_]+): ([\s\S]*)$/;

function isScriptError(v) {
  return v instanceof Error || Object.prototype.toString.call(v) === "[object Error]";
}

function jsonText(v) {
  try {
    const s = JSON.stringify(v);
    if (typeof s === "string") return s;
  } catch {
    // circular or not serialisable: fall through
  }
  try {
    return String(v);
  } catch {
    return "";
  }
}

// {code, message} and, when the value had them, key and params.
export function toErrorObject(value) {
  if (value !== null && typeof value === "object" && "code" in value && "message" in value) return value;
  if (typeof value === "string") {
    if (value.startsWith("{")) {
      try {
        const parsed = JSON.parse(value);
        if (parsed !== null && typeof parsed === "object" && typeof parsed.code === "string") {
          return typeof parsed.message === "string" ? parsed : { ...parsed, message: value };
        }
      } catch {
        // not JSON after all: one of the text forms below
      }
    }
    const m = CODED_TEXT.exec(value);
    if (m) return { code: m[1], message: m[2] };
    return { code: "", message: value };
  }
  if (isScriptError(value)) {
    let message = "";
    try {
      message = String(value.message ?? "");
    } catch {
      // a hostile getter: keep the empty text
    }
    return { code: "", message };
  }
  return { code: "", message: jsonText(value) };
}

function lookup(texts, key, params) {
  try {
    const t = texts.errorText(key, params);
    return typeof t === "string" ? t : undefined;
  } catch {
    return undefined;
  }
}

function asText(v) {
  if (typeof v === "string") return v;
  if (v === null || v === undefined) return "";
  return jsonText(v);
}

// errorMessage with the catalogue lookup handed in: `texts` has
// errorText(key, params) (nothing for a missing key) and currentLanguage().
export function renderError(value, texts) {
  try {
    if (value === null || value === undefined || value === "") return "";
    const e = toErrorObject(value);
    const code = typeof e.code === "string" ? e.code : "";
    const key = typeof e.key === "string" ? e.key : "";
    const message = asText(e.message);
    const params = e.params !== null && typeof e.params === "object" && !Array.isArray(e.params) ? e.params : {};
    let english = false;
    try {
      english = texts.currentLanguage() === "en";
    } catch {
      // no language known: render as for a translated one
    }

    // A bare category: the English message already says it in English.
    if (key && key === code && message) {
      const t = lookup(texts, key);
      if (t !== undefined) return english ? message : `${t} (${message})`;
    }
    if (key) {
      const t = lookup(texts, key, params);
      if (t !== undefined) return t;
    }
    // An unknown key falls back to its category's sentence.
    if (code) {
      const t = lookup(texts, code);
      if (t !== undefined) {
        if (message && !english) return `${t} (${message})`;
        return message || t;
      }
    }
    return message;
  } catch {
    return "";
  }
}

const catalogue = { errorText, currentLanguage };

export function errorMessage(value) {
  return renderError(value, catalogue);
}
