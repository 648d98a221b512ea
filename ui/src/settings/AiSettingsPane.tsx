// The AI service, its model, the answer language and the automatic summary.
import { useId } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard, Switch } from "../controls/controls";
import { DEFAULT_LLM_MODELS, LLM_PROVIDERS, RESPONSE_LANGUAGES } from "../ipc/tables";
import type { AiSettings } from "../ipc/types";
import { modelChoice, useLlmModels } from "./choiceLists";
import { ChoiceSelect } from "./ChoiceSelect";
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
        <ChoiceSelect
          id={ids.provider}
          value={provider}
          choices={LLM_PROVIDERS.map((p) => ({ value: p, label: t(`llmProviders.${p}`) }))}
          onChoose={(chosen) => change({ provider: chosen })}
        />
      </FieldRow>
      <FieldRow label={t("settings.aiModel")} htmlFor={ids.model}>
        <ChoiceSelect
          id={ids.model}
          value={models.chosen}
          choices={models.options}
          onChoose={(chosen) => change({ models: { ...ai.models, [provider]: chosen } })}
        />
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
