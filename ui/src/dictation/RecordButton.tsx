// The round record button with its level ring, spinner, caption and the
// microphone picker beneath it; the microphone picker; the live transcript.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { moveFocus } from "../controls/focus";
import { ChevronDownIcon, MicrophoneIcon, StopIcon } from "../controls/icons";
import { ipcClient } from "../ipc/client";
import type { InputDevice } from "../ipc/types";
import { useDictation, type DictationPhase } from "./DictationProvider";
import { formatElapsed, pickActiveDevice, ringSpread } from "./recordParts";

const isBusy = (p: DictationPhase) => p !== "idle" && p !== "recording";

/** Milliseconds since `startedAt`, read when created and then once a second. */
export function useElapsed(startedAt: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  return startedAt === null ? 0 : Math.max(0, now - startedAt);
}

export function RecordButton() {
  const { t } = useTranslation();
  const { appInfo } = useApp();
  const { phase, level, startedAt, toggle, consentNeeded } = useDictation();
  const button = useRef<HTMLButtonElement>(null);
  const pickerBox = useRef<HTMLDivElement>(null);
  const handover = useRef(false);
  const elapsed = useElapsed(phase === "recording" ? startedAt : null);

  const recording = phase === "recording";
  const busy = isBusy(phase);
  const idle = phase === "idle";
  const disabled = busy || consentNeeded;
  const label = recording
    ? t("dictation.stop")
    : phase === "starting"
      ? t("dictation.starting")
      : phase === "opening"
        ? t("dictation.opening")
        : phase === "stopping" || phase === "sending"
          ? t("dictation.sending")
          : t("dictation.record");
  const tooltip = appInfo.shortcutRegistered
    ? t("nav.withShortcut", { name: label, shortcut: appInfo.shortcutLabel })
    : label;

  // Focus on the picker goes to the button once a recording runs, and back
  // to the picker when the dictation returns to idle without recording.
  useLayoutEffect(() => {
    const box = pickerBox.current;
    const active = document.activeElement;
    if (!idle && box && active && box.contains(active)) handover.current = true;
    if (!handover.current || busy) return;
    handover.current = false;
    const focusNow = document.activeElement;
    if (!focusNow || focusNow === document.body || (box && box.contains(focusNow))) {
      moveFocus(idle ? (box?.querySelector("select") ?? null) : button.current);
    }
  }, [idle, busy]);

  const shadow = recording ? { boxShadow: `0 0 0 ${ringSpread(level)}px var(--recording-22)` } : undefined;

  return (
    <div className="relative flex flex-col items-center pb-7">
      <button
        ref={button}
        type="button"
        aria-label={label}
        title={tooltip}
        aria-disabled={disabled ? "true" : "false"}
        onClick={() => {
          if (!disabled) toggle();
        }}
        style={shadow}
        className={`record-button relative flex h-14 w-14 items-center justify-center rounded-full text-on-primary ${
          recording ? "bg-recording" : disabled ? "bg-primary-60" : "bg-primary"
        } ${recording ? "" : "shadow-card"}`}
      >
        {recording ? <StopIcon width={24} height={24} /> : <MicrophoneIcon width={24} height={24} />}
        {busy && (
          <span
            aria-hidden="true"
            className="absolute inset-1 animate-spin rounded-full border-2 border-on-primary-30 border-t-on-primary"
          />
        )}
      </button>
      {!idle && (
        <span aria-hidden="true" className="absolute bottom-2 h-4 whitespace-nowrap text-11 font-medium tabular-nums text-muted">
          {recording ? formatElapsed(elapsed) : label}
        </span>
      )}
      {recording && <meter className="sr-only" aria-label={t("dictation.level")} min={0} max={1} value={level} />}
      <div ref={pickerBox} className={`absolute bottom-0 flex justify-center ${idle ? "" : "invisible"}`}>
        <MicrophonePicker idle={idle} />
      </div>
    </div>
  );
}

/** The device list, loaded again at the moments the picker asks; only the newest answer counts. */
export function useAudioDevices(idle: boolean): { devices: InputDevice[] | null; reload: () => void } {
  const [devices, setDevices] = useState<InputDevice[] | null>(null);
  const counter = useRef(0);
  const reload = useCallback(() => {
    const mine = ++counter.current;
    ipcClient.audioDevices().then(
      (list) => {
        if (counter.current === mine) setDevices(list);
      },
      () => {
        if (counter.current === mine) setDevices(null);
      },
    );
  }, []);
  // A window not shown yet (the start with the session) lists nothing:
  // listing loads the sound layer into the program, which an idle start
  // that is never opened does not need. The list is read when the window
  // shows (below).
  useEffect(() => {
    if (idle && document.visibilityState === "visible") reload();
  }, [idle, reload]);
  // An answer that arrives after the picker went away is dropped.
  useEffect(
    () => () => {
      counter.current++;
    },
    [],
  );
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") reload();
    };
    window.addEventListener("focus", reload);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", reload);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [reload]);
  return { devices, reload };
}

export function MicrophonePicker({ idle }: { idle: boolean }) {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const { devices, reload } = useAudioDevices(idle);
  const dictation = settings.dictation;
  const stored = dictation.inputDevice;
  const lastWritten = useRef<string | null>(null);

  // When the system renames the stored device, the new name is stored once.
  useEffect(() => {
    const device = devices?.find((d) => d.id === stored);
    if (!device || device.name === dictation.inputDeviceName) return;
    const pair = `${device.id}\n${device.name}`;
    if (pair === lastWritten.current) return;
    lastWritten.current = pair;
    void updateSettings({ dictation: { ...dictation, inputDeviceName: device.name } });
  }, [devices, stored, dictation, updateSettings]);

  const active = devices ? pickActiveDevice(devices, stored) : undefined;
  const fallbackDevice = devices?.find((d) => d.isDefault);
  const pillLabel =
    devices === null
      ? t("dictation.microphone")
      : active
        ? active.name
        : devices.length === 0
          ? t("dictation.noMicrophone")
          : t("dictation.microphoneDefault");
  const storedMissing = stored !== null && !(devices ?? []).some((d) => d.id === stored);
  const storedName = dictation.inputDeviceName ?? t("dictation.microphoneChosen");

  const choose = (value: string) => {
    const device = devices?.find((d) => d.id === value);
    void updateSettings({
      dictation: {
        ...dictation,
        inputDevice: value === "" ? null : value,
        inputDeviceName: value === "" ? null : (device?.name ?? null),
      },
    });
  };

  return (
    <div
      className="mic-chip relative inline-flex h-6 max-w-chip items-center gap-1 rounded-full px-2 text-11 font-medium text-muted hover:text-text"
      onPointerEnter={reload}
      onPointerDown={reload}
    >
      <MicrophoneIcon width={12} height={12} />
      <span className="min-w-0 overflow-hidden text-ellipsis whitespace-nowrap">{pillLabel}</span>
      <ChevronDownIcon width={12} height={12} />
      <select
        aria-label={t("dictation.microphone")}
        title={t("dictation.microphoneActive", { name: active ? active.name : pillLabel })}
        value={stored ?? ""}
        onChange={(e) => choose(e.target.value)}
        onFocus={reload}
        className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
      >
        <option value="">
          {fallbackDevice
            ? t("dictation.microphoneDefaultNamed", { name: fallbackDevice.name })
            : t("dictation.microphoneDefault")}
        </option>
        {storedMissing && stored !== null && (
          <option value={stored}>
            {devices === null ? storedName : t("dictation.microphoneMissing", { name: storedName })}
          </option>
        )}
        {(devices ?? []).map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
      <span aria-hidden="true" className="chip-ring" />
    </div>
  );
}

export function LiveTranscript() {
  const { t } = useTranslation();
  const { phase, startedAt } = useDictation();
  const [live, setLive] = useState<{ startedAt: number | null; text: string } | null>(null);

  useEffect(() => {
    let active = true;
    const tag = startedAt;
    const registration = ipcClient.onLivePartial((text) => {
      if (active) setLive({ startedAt: tag, text });
    });
    return () => {
      active = false;
      registration.then((off) => off(), () => undefined);
    };
  }, [startedAt]);

  const text = phase === "recording" && live !== null && live.startedAt === startedAt ? live.text : null;
  if (text === null) return null;
  return (
    <section
      aria-label={t("dictation.liveLabel")}
      className="max-h-live shrink-0 overflow-y-auto rounded-xl border border-dashed border-accent bg-surface px-3 py-2 text-14 leading-relaxed text-muted"
    >
      {text}
    </section>
  );
}
