// The entry module of every window. It hands the English error table, which
// the build makes from the core's catalogue, to the texts, and loads the
// modules every window shares. The application shell mounts into #app.
import errorsEn from "orvalin:errors-en";
import { installErrorTable } from "./texts/texts.js";
import "./markdown.js";
import "./mdhelp.js";
import "./core/format.js";
import "./app.js";

installErrorTable(errorsEn);

// Until the shell mounts here, the window shows the product's name.
const root = document.getElementById("app");
if (root && !root.firstChild) root.textContent = "Orvalin";
