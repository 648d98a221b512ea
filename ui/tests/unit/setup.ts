import { afterEach, beforeAll, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { initI18n, i18n } from "../../src/i18n/i18n";
import { loadParts } from "../../src/layout/lazyParts";

// findBy… and waitFor wait for what they look for; on a busy machine that
// takes longer than their default second.
configure({ asyncUtilTimeout: 20000 });

// A controllable "(prefers-color-scheme: dark)" query; jsdom has none.
export const colorScheme = {
  dark: false,
  listeners: new Set<() => void>(),
  set(dark: boolean) {
    this.dark = dark;
    for (const l of [...this.listeners]) l();
  },
};

Object.defineProperty(window, "matchMedia", {
  configurable: true,
  value: (query: string) => ({
    media: query,
    get matches() {
      return query === "(prefers-color-scheme: dark)" ? colorScheme.dark : false;
    },
    addEventListener: (_: string, l: () => void) => colorScheme.listeners.add(l),
    removeEventListener: (_: string, l: () => void) => colorScheme.listeners.delete(l),
    addListener: (l: () => void) => colorScheme.listeners.add(l),
    removeListener: (l: () => void) => colorScheme.listeners.delete(l),
    onchange: null,
    dispatchEvent: () => false,
  }),
});

// jsdom has no modal dialogs: open and close by the attribute.
if (typeof HTMLDialogElement !== "undefined" && !HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}

// The page fetches its later sections right after its first render; the
// tests meet them as a user does from then on.
beforeAll(async () => {
  await initI18n("en");
  await loadParts();
});

afterEach(async () => {
  cleanup();
  colorScheme.dark = false;
  colorScheme.listeners.clear();
  await i18n.changeLanguage("en");
  vi.restoreAllMocks();
});
