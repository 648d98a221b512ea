// The keys pane: store, check, remove and obtain the API key of each key
// group. A key only ever travels from the page to the back-end.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { SectionCard } from "../controls/controls";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import {
  KEY_GROUPS,
  LLM_KEY_GROUP,
  LLM_PROVIDERS,
  STT_KEY_GROUP,
  STT_PROVIDERS,
  TTS_KEY_GROUP,
  TTS_PROVIDERS,
} from "../ipc/tables";
import type { CommandError, KeyGroup, KeyStatus } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";
import { PANE_BUTTON_STYLE } from "./styles";

export type KeyCheckState = { state: "checking" } | { state: "done"; status: KeyStatus };

/** Every service that uses the group: dictation, then AI, then reading aloud. */
export function keyUsers(t: TFunction, group: KeyGroup): string {
  const names = [
    ...STT_PROVIDERS.filter((p) => STT_KEY_GROUP[p] === group).map((p) => t(`providers.${p}`)),
    ...LLM_PROVIDERS.filter((p) => LLM_KEY_GROUP[p] === group).map((p) =>
      t("keys.forAi", { provider: t(`llmProviders.${p}`) }),
    ),
    ...TTS_PROVIDERS.filter((p) => TTS_KEY_GROUP[p] === group).map((p) =>
      t("keys.forSpeech", { provider: t(`ttsProviders.${p}`) }),
    ),
  ];
  return t("keys.usedBy", { providers: names.join(", ") });
}

export function KeyStatusText({ stored, check }: { stored: boolean; check?: KeyCheckState }) {
  const { t } = useTranslation();
  let text: string;
  let colour = "text-muted";
  if (check?.state === "checking") {
    text = t("keys.checking");
  } else if (check?.state === "done") {
    const s = check.status;
    colour = s.status === "valid" ? "text-success" : "text-error";
    text =
      s.status === "valid"
        ? t("keys.valid")
        : s.status === "invalid"
          ? t("keys.invalid")
          : s.status === "restricted"
            ? t("keys.restricted", { reason: s.reason })
            : t("keys.unchecked", { reason: s.reason });
  } else {
    text = stored ? t("keys.stored") : t("keys.missing");
  }
  return <span className={colour}>{text}</span>;
}

interface RowProps {
  group: KeyGroup;
  stored: boolean;
  check?: KeyCheckState;
  onSave: (key: string) => Promise<boolean>;
  onCheck: () => void;
  onDelete: () => void;
  onOpenPage: () => void;
}

export function KeyRow({ group, stored, check, onSave, onCheck, onDelete, onOpenPage }: RowProps) {
  const { t } = useTranslation();
  const fieldId = useId();
  const [typed, setTyped] = useState("");
  const blank = typed.trim().length === 0;
  const checkOff = !stored || check?.state === "checking";
  return (
    <div className="flex flex-col gap-2 px-4 py-3">
      <div className="flex flex-row items-baseline justify-between gap-2">
        <label htmlFor={fieldId} className="font-medium">
          {t(`keyGroups.${group}`)}
        </label>
        <output aria-live="polite" className="text-right text-12">
          <KeyStatusText stored={stored} check={check} />
        </output>
      </div>
      <p className="text-12 text-muted">{keyUsers(t, group)}</p>
      <form
        className="flex flex-row gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          if (blank) return;
          void onSave(typed).then((saved) => {
            if (saved) setTyped("");
          });
        }}
      >
        <input
          id={fieldId}
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          placeholder={stored ? t("keys.replacePlaceholder") : t("keys.placeholder")}
          className="min-h-8 min-w-0 flex-1 rounded-lg border border-control bg-surface px-2 text-13"
        />
        <button type="submit" aria-disabled={blank ? "true" : "false"} className={PANE_BUTTON_STYLE}>
          {t("keys.save")}
        </button>
      </form>
      <div className="flex flex-row flex-wrap gap-2">
        <button
          type="button"
          aria-disabled={checkOff ? "true" : "false"}
          className={PANE_BUTTON_STYLE}
          onClick={() => {
            if (!checkOff) onCheck();
          }}
        >
          {t("keys.check")}
        </button>
        <button
          type="button"
          aria-disabled={stored ? "false" : "true"}
          className={PANE_BUTTON_STYLE}
          onClick={() => {
            if (stored) onDelete();
          }}
        >
          {t("keys.remove")}
        </button>
        <button
          type="button"
          aria-disabled="false"
          className="min-h-8 rounded-lg border border-transparent px-3 text-12 font-medium text-accent underline"
          onClick={onOpenPage}
        >
          {t("keys.getKey")}
        </button>
      </div>
    </div>
  );
}

export function KeysPane() {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const [stored, setStored] = useState<Partial<Record<KeyGroup, boolean>>>({});
  const [checks, setChecks] = useState<Partial<Record<KeyGroup, KeyCheckState>>>({});
  const [error, setError] = useState<CommandError | null>(null);
  const mounted = useRef(true);

  const reload = useCallback(async () => {
    try {
      const list = await ipcClient.keysStatus();
      if (!mounted.current) return;
      const map: Partial<Record<KeyGroup, boolean>> = {};
      for (const r of list) map[r.group] = r.stored;
      setStored(map);
    } catch (failure) {
      if (mounted.current) setError(normalizeError(failure));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);

  const setCheck = (g: KeyGroup, c: KeyCheckState | undefined) =>
    setChecks((m) => {
      const next = { ...m };
      if (c) next[g] = c;
      else delete next[g];
      return next;
    });

  const runCheck = async (g: KeyGroup, call: () => Promise<KeyStatus>): Promise<boolean> => {
    setCheck(g, { state: "checking" });
    let ok: boolean;
    try {
      const status = await call();
      if (mounted.current) {
        setCheck(g, { state: "done", status });
        setError(null);
      }
      ok = true;
    } catch (failure) {
      if (mounted.current) {
        setCheck(g, undefined);
        setError(normalizeError(failure));
      }
      ok = false;
    }
    await reload();
    return ok;
  };

  return (
    <SectionCard title={t("keys.title")}>
      <div>
        <p className="px-4 pt-1 text-12 text-muted">{t("keys.hint")}</p>
        {error && (
          <p role="alert" className="px-4 py-2 text-12 text-error">
            {errorText(error)}
          </p>
        )}
      </div>
      {KEY_GROUPS.map((g) => (
        <KeyRow
          key={g}
          group={g}
          stored={stored[g] ?? false}
          check={checks[g]}
          onSave={(key) => runCheck(g, () => ipcClient.saveKey(g, key))}
          onCheck={() => void runCheck(g, () => ipcClient.checkKey(g))}
          onDelete={() => {
            setCheck(g, undefined);
            ipcClient.deleteKey(g).then(
              () => reload(),
              (failure: unknown) => {
                if (mounted.current) setError(normalizeError(failure));
              },
            );
          }}
          onOpenPage={() => {
            ipcClient.openKeyPage(g).catch((failure: unknown) => {
              if (mounted.current) setError(normalizeError(failure));
            });
          }}
        />
      ))}
    </SectionCard>
  );
}
