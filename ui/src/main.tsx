// Start of the page script: host element, translation set-up in the system's
// language, then the first render in strict mode.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { installEnterGuard } from "./controls/focus";
import { initI18n } from "./i18n/i18n";
import { resolveUiLanguage, systemLanguages } from "./i18n/languages";
import "./styles/index.css";

async function start(): Promise<void> {
  const host = document.getElementById("root");
  if (!host) throw new Error("index.html has no #root element");
  installEnterGuard();
  await initI18n(resolveUiLanguage(null, systemLanguages()));
  createRoot(host).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
