// The Markdown help window: every notation the editor and the renderer
// understand, grouped in sections, with its rendered result and its key.

import { windowThemeOption } from "../core/settings.js";
import { createWindow } from "../core/shell.js";
import { translate } from "../texts/texts.js";

const WINDOW_LABEL = "mdhelp";

// Opens the help window, or focuses it when it is open already.
export async function openMdHelpWindow() {
  try {
    await createWindow(WINDOW_LABEL, {
      url: "index.html#md-hilfe",
      title: translate("window.title", { name: translate("md.help.title") }),
      width: 820,
      height: 820,
      minWidth: 380,
      minHeight: 320,
      ...windowThemeOption(),
    });
  } catch (err) {
    console.error("Markdown help window:", err);
  }
}
