// Stand-in page used when the real page has not been built: shows the
// version the back-end reports, so the shell can be tried on its own.
const root = document.getElementById("root");
const title = document.createElement("h1");
title.textContent = "Talvio";
const status = document.createElement("p");
status.textContent = "The page has not been built (run make ui).";
root.append(title, status);
if (window.__talvio) {
  window.__talvio
    .invoke("app_info", {})
    .then((info) => { status.textContent = `Version ${info.version}, shortcut ${info.shortcutLabel}`; })
    .catch((e) => { status.textContent = typeof e === "string" ? e : e.message; });
}
