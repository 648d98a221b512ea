// The AI service, its model, the answer language and the automatic summary.
import { useId } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard, Switch } from "../controls/controls";
import { DEFAULT_LLM_MODELS, LLM_PROVIDERS, RESPONSE_LANGUAGES } from "../ipc/tables";
import type { AiSettings } from "../ipc/types";
import { modelChoice, useLlmModels } from "./choiceLists";
import { SELECT_STYLE } from "./styles";

export function AiSettingsPane() {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const ai = settings.ai;
  const provider = ai.provider;
  const models = modelChoice(ai.models, provider, DEFAULT_LLM_MODELS[provider], useLlmModels(provider));
  const ids = { provider: useId(), model: useId(), language: useId(), summary: useId() };

  const change = (patch: Partial<AiSettings>) => void updateSettings({ ai: { ...ai, ...patch } });

  return (
    <SectionCard title={t("settings.ai")}>
      <FieldRow label={t("settings.aiProvider")} htmlFor={ids.provider}>
        <select
          id={ids.provider}
          className={SELECT_STYLE}
          value={provider}
          onChange={(e) => {
            const chosen = LLM_PROVIDERS.find((p) => p === e.target.value);
            if (chosen) change({ provider: chosen });
          }}
        >
          {LLM_PROVIDERS.map((p) => (
            <option key={p} value={p}>
              {t(`llmProviders.${p}`)}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label={t("settings.aiModel")} htmlFor={ids.model}>
        <select
          id={ids.model}
          className={SELECT_STYLE}
          value={models.chosen}
          onChange={(e) => change({ models: { ...ai.models, [provider]: e.target.value } })}
        >
          {models.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label={t("settings.responseLanguage")} htmlFor={ids.language}>
        <select
          id={ids.language}
          className={SELECT_STYLE}
          value={ai.responseLanguage}
          onChange={(e) => {
            const chosen = RESPONSE_LANGUAGES.find((l) => l === e.target.value);
            if (chosen) change({ responseLanguage: chosen });
          }}
        >
          {RESPONSE_LANGUAGES.map((l) => (
            <option key={l} value={l}>
              {t(`settings.responseLanguages.${l}`)}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label={t("settings.autoSummary")} hint={t("settings.autoSummaryHint")} htmlFor={ids.summary}>
        <Switch
          id={ids.summary}
          label={t("settings.autoSummary")}
          checked={ai.autoSummary}
          onChange={(on) => change({ autoSummary: on })}
        />
      </FieldRow>
    </SectionCard>
  );
}
