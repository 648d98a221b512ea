// The reading service, its voice and, where the service has one, the speed.
import { useId } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard } from "../controls/controls";
import { SPEED_PROVIDERS, TTS_PROVIDERS } from "../ipc/tables";
import type { SpeechSettings } from "../ipc/types";
import { useTtsVoices, voiceChoice } from "./choiceLists";
import { ChoiceSelect } from "./ChoiceSelect";
import { SELECT_STYLE } from "./styles";

export const SPEECH_SPEEDS: readonly number[] = [0.75, 1, 1.25, 1.5];

export function SpeechSettingsPane() {
  const { t, i18n } = useTranslation();
  const { settings, updateSettings } = useApp();
  const speech = settings.speech;
  const provider = speech.provider;
  const voices = voiceChoice(speech.voices, provider, useTtsVoices(provider), t("settings.voiceAuto"));
  const ids = { provider: useId(), voice: useId(), speed: useId() };
  const numbers = new Intl.NumberFormat(i18n.language);
  // A stored speed outside the four choices (a hand-edited file, an older
  // version) stays visible as the first option instead of the list showing
  // a speed that is not in force.
  const speeds = SPEECH_SPEEDS.includes(speech.speed) ? SPEECH_SPEEDS : [speech.speed, ...SPEECH_SPEEDS];

  const change = (patch: Partial<SpeechSettings>) => void updateSettings({ speech: { ...speech, ...patch } });

  return (
    <SectionCard title={t("settings.speech")}>
      <FieldRow label={t("settings.speechProvider")} htmlFor={ids.provider}>
        <ChoiceSelect
          id={ids.provider}
          value={provider}
          choices={TTS_PROVIDERS.map((p) => ({ value: p, label: t(`ttsProviders.${p}`) }))}
          onChoose={(chosen) => change({ provider: chosen })}
        />
      </FieldRow>
      <FieldRow label={t("settings.voice")} htmlFor={ids.voice}>
        <ChoiceSelect
          id={ids.voice}
          value={voices.chosen}
          choices={voices.options}
          onChoose={(chosen) => change({ voices: { ...speech.voices, [provider]: chosen } })}
        />
      </FieldRow>
      {SPEED_PROVIDERS.includes(provider) && (
        <FieldRow label={t("settings.speed")} htmlFor={ids.speed}>
          <select
            id={ids.speed}
            className={SELECT_STYLE}
            value={String(speech.speed)}
            onChange={(e) => {
              const speed = Number(e.target.value);
              if (SPEECH_SPEEDS.includes(speed)) change({ speed });
            }}
          >
            {speeds.map((s) => (
              <option key={s} value={String(s)}>
                {t("settings.speedValue", { speed: numbers.format(s) })}
              </option>
            ))}
          </select>
        </FieldRow>
      )}
    </SectionCard>
  );
}
