// Stand-in page: used when the real page has not been built (the shell can
// be tried on its own), and when the real page's process kept dying (the
// shell then opens it with "#stopped"). Shows the version the back-end
// reports.
const root = document.getElementById("root");
const title = document.createElement("h1");
title.textContent = "Talvio";
const why = document.createElement("p");
why.textContent =
  location.hash === "#stopped"
    ? "The window stopped working several times in a row. Quit Talvio and start it again to get it back."
    : "The page has not been built (run make ui).";
const status = document.createElement("p");
root.append(title, why, status);
if (window.__talvio) {
  window.__talvio
    .invoke("app_info", {})
    .then((info) => { status.textContent = `Version ${info.version}, shortcut ${info.shortcutLabel}`; })
    .catch((e) => { status.textContent = typeof e === "string" ? e : e.message; });
}
