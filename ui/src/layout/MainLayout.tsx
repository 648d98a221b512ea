// The frame of the page once settings and app info are loaded: the column
// with title bar, notices and the current section, the fade between
// sections, and the page's one shortcut (Ctrl/Cmd+comma opens Settings).
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { AnimatePresence, LazyMotion, m, useIsPresent } from "motion/react";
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

// Tells the layout once a section's screen has mounted.
function Arrival({ section, onArrived, children }: { section: Section; onArrived: (s: Section) => void; children: ReactNode }) {
  useLayoutEffect(() => onArrived(section), [section, onArrived]);
  return children;
}

// One section's screen in the fade. It names its section, and says so while
// it fades out: until it has gone, the title bar already names the section
// that comes next, and a control found in the main area may be the leaving
// screen's. Without the fade's features it comes in fully shown, since
// nothing would animate it from transparent.
function SectionScreen({ section, fades, children }: { section: Section; fades: boolean; children: ReactNode }) {
  const present = useIsPresent();
  return (
    <m.div
      className="h-full"
      data-screen={section}
      data-leaving={present ? undefined : ""}
      initial={fades ? { opacity: 0 } : false}
      animate={{ opacity: 1, transition: FADE }}
      exit={{ opacity: 0, transition: FADE }}
    >
      {children}
    </m.div>
  );
}

export function MainLayout() {
  const [section, setSection] = useState<Section>("dictation");
  const [pane, setPane] = useState<SettingsPane>("general");
  const [takeFocus, setTakeFocus] = useState(false);
  const main = useRef<HTMLElement>(null);

  const fade = useFadeFeatures();
  const fadeInPlace = fade.inPlace;

  // A change of section while the fade is under way waits until the new
  // screen is in: rendered together with the moment the old one has faded
  // out, the new one would mount already leaving, never be told to leave,
  // and stay on for good. `shown` is the section last set, `arriving` true
  // from then until its screen has mounted, `held` the change asked for
  // meanwhile (the latest).
  const shown = useRef<Section>("dictation");
  const arriving = useRef(false);
  const held = useRef<(() => void) | null>(null);
  const arrived = useCallback((s: Section) => {
    if (s !== shown.current || !arriving.current) return;
    arriving.current = false;
    const next = held.current;
    held.current = null;
    next?.();
  }, []);

  // The latest change asked for wins, also over one waiting for its chunk,
  // for the fade's features to be in place, or for the fade.
  const asked = useRef(0);
  const goTo = useCallback(
    (s: Section, focus: () => boolean) => {
      const ticket = ++asked.current;
      const show = () => {
        if (asked.current !== ticket) return;
        if (arriving.current) {
          held.current = show;
          return;
        }
        setTakeFocus(focus());
        if (s !== shown.current) {
          shown.current = s;
          arriving.current = true;
        }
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
                      <SectionScreen key={section} section={section} fades={fade.fades}>
                        <Arrival section={section} onArrived={arrived}>
                          {screen}
                        </Arrival>
                      </SectionScreen>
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
