// The model and voice lists offered for a service, loaded from the back-end
// each time a pane is shown or its service changes. They only fill a choice,
// so a failure is silent: the stored value and the default stay offered.
import { useEffect, useState } from "react";
import { ipcClient } from "../ipc/client";
import { DEFAULT_LLM_MODELS, DEFAULT_STT_MODELS, DEFAULT_VOICES } from "../ipc/tables";
import type { LlmProvider, SttProvider, TtsProvider, Voice } from "../ipc/types";

interface Loaded<P, T> {
  provider: P;
  items: T[];
}

// Keeps the last counted answer, also across a change of service, so that
// going back to its service shows it again at once. An answer counts only
// while its request's service is still the current one and the pane is shown.
function useLoadedList<P extends string, T>(
  provider: P,
  load: (provider: P) => Promise<T[]>,
  keepEmpty: boolean,
): Loaded<P, T> | null {
  const [loaded, setLoaded] = useState<Loaded<P, T> | null>(null);
  useEffect(() => {
    let current = true;
    load(provider).then(
      (items) => {
        if (!current || !Array.isArray(items)) return;
        if (items.length > 0 || keepEmpty) setLoaded({ provider, items });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [provider, load, keepEmpty]);
  return loaded;
}

/** The models in use: the loaded list of this provider, else only its default. */
export function useSttModels(provider: SttProvider): string[] {
  const loaded = useLoadedList(provider, ipcClient.sttModels, false);
  return loaded?.provider === provider ? loaded.items : [DEFAULT_STT_MODELS[provider]];
}

export function useLlmModels(provider: LlmProvider): string[] {
  const loaded = useLoadedList(provider, ipcClient.llmModels, false);
  return loaded?.provider === provider ? loaded.items : [DEFAULT_LLM_MODELS[provider]];
}

/** The voices in use: the loaded list of this provider (also an empty one), else none. */
export function useTtsVoices(provider: TtsProvider): Voice[] {
  const loaded = useLoadedList(provider, ipcClient.ttsVoices, true);
  return loaded?.provider === provider ? loaded.items : [];
}

export interface SelectOption {
  value: string;
  label: string;
}

/** The stored model (any text) or the default, and the options that show it. */
export function modelChoice(
  stored: Record<string, string>,
  provider: string,
  fallback: string,
  inUse: readonly string[],
): { chosen: string; options: SelectOption[] } {
  const chosen = Object.prototype.hasOwnProperty.call(stored, provider) ? stored[provider] : fallback;
  const ids = inUse.includes(chosen) ? [...inUse] : [chosen, ...inUse];
  return { chosen, options: ids.map((id) => ({ value: id, label: id })) };
}

/** A stored voice the service no longer lists stays offered, by its id. */
export function voiceChoice(
  stored: Record<string, string>,
  provider: TtsProvider,
  inUse: readonly Voice[],
  autoLabel: string,
): { chosen: string; options: SelectOption[] } {
  const chosen = Object.prototype.hasOwnProperty.call(stored, provider) ? stored[provider] : DEFAULT_VOICES[provider];
  const options: SelectOption[] = [];
  if (provider === "mistral") options.push({ value: "", label: autoLabel });
  if (chosen !== "" && !inUse.some((v) => v.id === chosen)) options.push({ value: chosen, label: chosen });
  for (const v of inUse) options.push({ value: v.id, label: v.name });
  return { chosen, options };
}
