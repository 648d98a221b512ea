// The dictation service and how dictations are made and used.
import { useId, useMemo } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard, Switch } from "../controls/controls";
import { COPY_AFTER_MODES, DEFAULT_STT_MODELS, SPEAKER_PROVIDERS, SPOKEN_LANGUAGES, STT_PROVIDERS } from "../ipc/tables";
import type { DictationSettings } from "../ipc/types";
import { modelChoice, useSttModels } from "./choiceLists";
import { ChoiceSelect } from "./ChoiceSelect";
import { SELECT_STYLE } from "./styles";

/** Each tag by its name in the interface language; a tag without a known name as itself. */
export function spokenLanguageNames(locale: string, tags: readonly string[]): string[] {
  let names: Intl.DisplayNames | null = null;
  try {
    names = new Intl.DisplayNames([locale], { type: "language" });
  } catch {
    names = null;
  }
  return tags.map((tag) => {
    try {
      return names?.of(tag) ?? tag;
    } catch {
      return tag;
    }
  });
}

export function DictationSettingsPane() {
  const { t, i18n } = useTranslation();
  const { settings, updateSettings } = useApp();
  const dictation = settings.dictation;
  const provider = dictation.provider;
  const models = modelChoice(dictation.models, provider, DEFAULT_STT_MODELS[provider], useSttModels(provider));
  const language = i18n.language;
  const languageNames = useMemo(() => spokenLanguageNames(language, SPOKEN_LANGUAGES), [language]);
  const ids = { provider: useId(), model: useId(), spoken: useId(), speakers: useId(), live: useId(), copy: useId() };

  const change = (patch: Partial<DictationSettings>) => void updateSettings({ dictation: { ...dictation, ...patch } });

  return (
    <SectionCard title={t("settings.dictation")}>
      <FieldRow label={t("settings.provider")} htmlFor={ids.provider}>
        <ChoiceSelect
          id={ids.provider}
          value={provider}
          choices={STT_PROVIDERS.map((p) => ({ value: p, label: t(`providers.${p}`) }))}
          onChoose={(chosen) => change({ provider: chosen })}
        />
      </FieldRow>
      <FieldRow label={t("settings.model")} htmlFor={ids.model}>
        <ChoiceSelect
          id={ids.model}
          value={models.chosen}
          choices={models.options}
          onChoose={(chosen) => change({ models: { ...dictation.models, [provider]: chosen } })}
        />
      </FieldRow>
      <FieldRow label={t("settings.spokenLanguage")} htmlFor={ids.spoken}>
        <select
          id={ids.spoken}
          className={SELECT_STYLE}
          value={dictation.language}
          onChange={(e) => change({ language: e.target.value })}
        >
          <option value="auto">{t("settings.spokenAuto")}</option>
          {SPOKEN_LANGUAGES.map((tag, i) => (
            <option key={tag} value={tag}>
              {languageNames[i]}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow
        label={t("settings.speakers")}
        hint={
          SPEAKER_PROVIDERS.includes(provider)
            ? t("settings.speakersHint")
            : t("settings.speakersNotYet", { provider: t(`providers.${provider}`) })
        }
        htmlFor={ids.speakers}
      >
        <Switch
          id={ids.speakers}
          label={t("settings.speakers")}
          checked={dictation.speakers}
          onChange={(on) => change({ speakers: on })}
        />
      </FieldRow>
      {provider === "mistral" && (
        <FieldRow label={t("settings.live")} hint={t("settings.liveHint")} htmlFor={ids.live}>
          <Switch
            id={ids.live}
            label={t("settings.live")}
            checked={settings.liveTranscript}
            onChange={(on) => void updateSettings({ liveTranscript: on })}
          />
        </FieldRow>
      )}
      <FieldRow label={t("settings.copyAfter")} hint={t("settings.copyAfterHint")} htmlFor={ids.copy}>
        <select
          id={ids.copy}
          className={SELECT_STYLE}
          value={dictation.copyAfter}
          onChange={(e) => {
            const chosen = COPY_AFTER_MODES.find((m) => m === e.target.value);
            if (chosen) change({ copyAfter: chosen });
          }}
        >
          {COPY_AFTER_MODES.map((m) => (
            <option key={m} value={m}>
              {t(`settings.copyAfterModes.${m}`)}
            </option>
          ))}
        </select>
      </FieldRow>
    </SectionCard>
  );
}
