// The Settings section: the pane bar over the chosen pane's scroll area.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { AiSettingsPane } from "../settings/AiSettingsPane";
import { DictationSettingsPane } from "../settings/DictationSettingsPane";
import { GeneralSettingsPane } from "../settings/GeneralSettingsPane";
import { KeysPane } from "../settings/KeysPane";
import { HistorySettingsPane, PrivacyPane } from "../settings/PrivacyPane";
import { ShortcutSetting } from "../settings/ShortcutSetting";
import { SpeechSettingsPane } from "../settings/SpeechSettingsPane";
import { VocabularySettings } from "../settings/VocabularySettings";
import { UpdatesSetting } from "../settings/UpdatesLine";
import { SETTINGS_PANES, type SettingsPane } from "./sections";

export function SettingsPaneNav({ current, onSelect }: { current: SettingsPane; onSelect: (p: SettingsPane) => void }) {
  const { t } = useTranslation();
  return (
    <nav aria-label={t("settings.panesLabel")} className="shrink-0 px-2 pb-2">
      {/* Equally wide where the labels allow; a long label ("Datenschutz")
          takes its room from the others instead of being cut. */}
      <div className="grid grid-cols-[repeat(6,minmax(min-content,1fr))] gap-1">
        {SETTINGS_PANES.map(({ id, labelKey, Icon }) => {
          const label = t(labelKey);
          const isCurrent = id === current;
          return (
            <button
              key={id}
              type="button"
              aria-label={label}
              title={label}
              aria-current={isCurrent ? "page" : undefined}
              onClick={() => onSelect(id)}
              className={`flex min-w-0 flex-col items-center justify-center gap-1 rounded-lg px-1 py-2 transition-colors wide:py-1 ${
                isCurrent ? "bg-accent text-on-primary shadow-card" : "text-muted hover:text-text"
              }`}
            >
              <Icon width={18} height={18} />
              <span className="hidden max-w-full overflow-hidden text-ellipsis whitespace-nowrap text-11 font-medium wide:block">{label}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}

const PANE_BLOCKS: Record<SettingsPane, () => ReactNode> = {
  general: () => (
    <>
      <GeneralSettingsPane />
      <ShortcutSetting />
    </>
  ),
  dictation: () => (
    <>
      <DictationSettingsPane />
      <VocabularySettings />
    </>
  ),
  ai: () => <AiSettingsPane />,
  speech: () => <SpeechSettingsPane />,
  keys: () => <KeysPane />,
  privacy: () => (
    <>
      <PrivacyPane />
      <HistorySettingsPane />
    </>
  ),
};

export function SettingsScreen({ pane, onPane }: { pane: SettingsPane; onPane: (p: SettingsPane) => void }) {
  const { t } = useTranslation();
  const { settingsError, appInfo } = useApp();
  return (
    <div className="flex h-full min-h-0 flex-col">
      <SettingsPaneNav current={pane} onSelect={onPane} />
      <div key={pane} className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto px-4 pb-4 pt-1" data-pane={pane}>
        {settingsError && (
          <p role="alert" className="rounded-lg border border-line bg-surface px-3 py-2 text-12 text-error">
            {t("errors.settings", { message: settingsError.message })}
          </p>
        )}
        {PANE_BLOCKS[pane]()}
        {pane === "general" && <UpdatesSetting version={appInfo.version} />}
      </div>
    </div>
  );
}
