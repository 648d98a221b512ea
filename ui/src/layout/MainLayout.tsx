// The frame of the page once settings and app info are loaded: the column
// with title bar, notices and the current section, the fade between
// sections, and the page's one shortcut (Ctrl/Cmd+comma opens Settings).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { AnimatePresence, LazyMotion, m } from "motion/react";
import { ConsentDialog } from "../consent/ConsentDialog";
import { CopyAfterProvider } from "../dictation/copyAfter";
import { DictationProvider } from "../dictation/DictationProvider";
import { SummaryProvider } from "../dictation/summary";
import { UpdateHoldProvider } from "../updates/holds";
import { DraftRestore } from "../updates/DraftRestore";
import { UpdateCoordinator } from "../updates/UpdateCoordinator";
import { DictationScreen } from "../screens/DictationScreen";
import { SpeechProvider } from "../speech/SpeechProvider";
import { useFadeFeatures } from "./fadeFeatures";
import { HistoryScreen, preloadParts, ReadAloudScreen, sectionLoading, SettingsScreen } from "./lazyParts";
import { SettingsRecoveredNotice } from "./SettingsRecoveredNotice";
import { TitleBar } from "./TitleBar";
import type { Section, SettingsPane } from "./sections";

const FADE = { duration: 0.12 };

export function MainLayout() {
  const [section, setSection] = useState<Section>("dictation");
  const [pane, setPane] = useState<SettingsPane>("general");
  const [takeFocus, setTakeFocus] = useState(false);
  const main = useRef<HTMLElement>(null);

  const fade = useFadeFeatures();
  const fadeInPlace = fade.inPlace;

  // The latest change asked for wins, also over one waiting for its chunk
  // or for the fade's features to be in place.
  const asked = useRef(0);
  const goTo = useCallback(
    (s: Section, focus: () => boolean) => {
      const ticket = ++asked.current;
      const show = () => {
        if (asked.current !== ticket) return;
        setTakeFocus(focus());
        setSection(s);
      };
      const waits = [sectionLoading(s), fadeInPlace()].filter((w) => w !== null);
      if (waits.length > 0) void Promise.all(waits).then(show);
      else show();
    },
    [fadeInPlace],
  );

  // The user's own choice: never moves focus.
  const selectSection = useCallback((s: Section) => goTo(s, () => false), [goTo]);

  // A change the program makes: focus follows when it was inside the main area.
  const showSection = useCallback(
    (s: Section) =>
      goTo(s, () => {
        const active = document.activeElement;
        return active !== null && active !== document.body && main.current !== null && main.current.contains(active);
      }),
    [goTo],
  );

  const showDictation = useCallback(() => showSection("dictation"), [showSection]);

  // The other sections come in chunks of their own: fetched after the
  // first render so that opening one shows it at once.
  useEffect(() => preloadParts(), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "," && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        selectSection("settings");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selectSection]);

  let screen: ReactNode;
  switch (section) {
    case "settings":
      screen = <SettingsScreen pane={pane} onPane={setPane} />;
      break;
    case "dictation":
      screen = <DictationScreen takeFocus={takeFocus} onShowHistory={() => showSection("history")} />;
      break;
    case "history":
      screen = <HistoryScreen takeFocus={takeFocus} onRestore={() => showSection("dictation")} />;
      break;
    case "speech":
      screen = <ReadAloudScreen />;
      break;
  }

  // The section providers live as long as the layout, so their state
  // survives every change of section.
  return (
    <DictationProvider onShortcut={showDictation} onTranscribed={showDictation}>
      <UpdateHoldProvider>
        <SummaryProvider>
          <CopyAfterProvider>
            <SpeechProvider>
              <div className="flex h-full flex-col" data-section={section}>
                <TitleBar section={section} onSelect={selectSection} />
                <SettingsRecoveredNotice />
                <DraftRestore />
                <main ref={main} className="relative min-h-0 flex-1">
                  <LazyMotion features={fade.features} strict>
                    <AnimatePresence mode="wait" initial={false}>
                      <m.div
                        key={section}
                        className="h-full"
                        initial={{ opacity: 0 }}
                        animate={{ opacity: 1, transition: FADE }}
                        exit={{ opacity: 0, transition: FADE }}
                      >
                        {screen}
                      </m.div>
                    </AnimatePresence>
                  </LazyMotion>
                </main>
                <ConsentDialog />
                <UpdateCoordinator />
              </div>
            </SpeechProvider>
          </CopyAfterProvider>
        </SummaryProvider>
      </UpdateHoldProvider>
    </DictationProvider>
  );
}
