// Pure helpers of the record button and the microphone picker.
import type { InputDevice } from "../ipc/types";

/** Pixels the record button's ring grows between level 0 and level 1. */
export const LEVEL_RING_PX = 12;

/** Spread of the level ring: 3 px at level 0, 15 px at level 1, halves rounded up. */
export function ringSpread(level: number): number {
  return Math.floor(3 + level * LEVEL_RING_PX + 0.5);
}

/** m:ss; minutes are neither padded nor limited. */
export function formatElapsed(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** The device the picker names as in use: the stored one when listed, else the default. */
export function pickActiveDevice(devices: readonly InputDevice[], storedId: string | null): InputDevice | undefined {
  if (storedId !== null) {
    const stored = devices.find((d) => d.id === storedId);
    if (stored) return stored;
  }
  return devices.find((d) => d.isDefault);
}
