// The parts of the page that the first screen does not show (the settings
// panes, history, read-aloud and the AI actions panel) live in chunks of
// their own, so the script that runs before the page's first render holds
// the dictation screen and the providers only. They are fetched once the
// page has rendered and loaded (`preloadParts`), so opening one later
// finds it ready and shows it at once. A part whose chunk cannot be loaded
// shows a notice with a way to load the page again (PartBoundary) instead
// of taking the whole page down.
import { lazy, Suspense, useState, type ComponentType } from "react";
import { PartBoundary } from "./PartBoundary";
import type { Section } from "./sections";

export type Part<P> = {
  Part: ComponentType<P>;
  preload: () => Promise<unknown>;
  ready: () => boolean;
};

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): Part<P> {
  let ready: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const fetchPart = () =>
    (loading ??= load().then(
      (component) => (ready = component),
      (failure: unknown) => {
        // The next attempt asks again (a loader that can recover gets its
        // chance; the engine's own import of a failed chunk does not).
        loading = null;
        throw failure;
      },
    ));
  const Lazy = lazy(() => fetchPart().then((component) => ({ default: component })));
  function Part(props: P) {
    // Decided once per mount: a part that was still loading when it was
    // opened stays under its Suspense boundary, so it is never mounted twice.
    const [Loaded] = useState(() => ready);
    return (
      <PartBoundary>
        {Loaded ? (
          <Loaded {...props} />
        ) : (
          <Suspense fallback={<div className="h-full" />}>
            <Lazy {...props} />
          </Suspense>
        )}
      </PartBoundary>
    );
  }
  return { Part, preload: fetchPart, ready: () => ready !== null };
}

const settings = lazyPart(() => import("./SettingsScreen").then((m) => m.SettingsScreen));
const history = lazyPart(() => import("../screens/HistoryScreen").then((m) => m.HistoryScreen));
const readAloud = lazyPart(() => import("../screens/ReadAloudScreen").then((m) => m.ReadAloudScreen));
const aiPanel = lazyPart(() => import("../dictation/AiActionsPanel").then((m) => m.AiActionsPanel));

export const SettingsScreen = settings.Part;
export const HistoryScreen = history.Part;
export const ReadAloudScreen = readAloud.Part;
export const AiActionsPanel = aiPanel.Part;

const parts = [settings, history, readAloud, aiPanel];

// A section whose chunk is still on its way is shown once it has arrived
// (or failed, to show the part's notice): mounted still loading, a section
// that is left again within its fade stays on screen, the fade between
// sections waiting on it for good. Null: it can be shown at once.
const sectionParts: Partial<Record<Section, Pick<Part<object>, "preload" | "ready">>> = { settings, history, speech: readAloud };
export function sectionLoading(section: Section): Promise<void> | null {
  const part = sectionParts[section];
  if (!part || part.ready()) return null;
  return part.preload().then(
    () => undefined,
    () => undefined,
  );
}

// Every part fetched and ready; a failure is left to the part's own fetch
// when it is opened.
export function loadParts(): Promise<void> {
  return Promise.all(parts.map((part) => part.preload().catch(() => {}))).then(() => {});
}

let preloading = false;

// Fetches every part once the page's load event has passed and the engine
// is idle, so that the fetching neither delays the load event nor competes
// with the first render.
export function preloadParts(): void {
  if (preloading) return;
  preloading = true;
  const fetchAll = () => void loadParts();
  const whenIdle = () => {
    if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(fetchAll, { timeout: 500 });
    else window.setTimeout(fetchAll, 0);
  };
  if (document.readyState === "complete") whenIdle();
  else window.addEventListener("load", whenIdle, { once: true });
}
