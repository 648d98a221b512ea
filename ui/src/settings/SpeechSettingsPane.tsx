// The reading service, its voice and, where the service has one, the speed.
import { useId } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard } from "../controls/controls";
import { SPEED_PROVIDERS, TTS_PROVIDERS } from "../ipc/tables";
import type { SpeechSettings } from "../ipc/types";
import { useTtsVoices, voiceChoice } from "./choiceLists";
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

  const change = (patch: Partial<SpeechSettings>) => void updateSettings({ speech: { ...speech, ...patch } });

  return (
    <SectionCard title={t("settings.speech")}>
      <FieldRow label={t("settings.speechProvider")} htmlFor={ids.provider}>
        <select
          id={ids.provider}
          className={SELECT_STYLE}
          value={provider}
          onChange={(e) => {
            const chosen = TTS_PROVIDERS.find((p) => p === e.target.value);
            if (chosen) change({ provider: chosen });
          }}
        >
          {TTS_PROVIDERS.map((p) => (
            <option key={p} value={p}>
              {t(`ttsProviders.${p}`)}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label={t("settings.voice")} htmlFor={ids.voice}>
        <select
          id={ids.voice}
          className={SELECT_STYLE}
          value={voices.chosen}
          onChange={(e) => change({ voices: { ...speech.voices, [provider]: e.target.value } })}
        >
          {voices.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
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
            {SPEECH_SPEEDS.map((s) => (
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
