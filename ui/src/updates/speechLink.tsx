// What the update flow needs of read-aloud: whether it is busy, its field's
// text, and a way to put a saved text back. The read-aloud provider hands
// these in with <UpdateSpeechLink>; without it read-aloud counts as idle
// with an empty field.
import { createContext, useContext } from "react";

export interface UpdateSpeechState {
  phase: string;
  consentNeeded: boolean;
  text: string;
  setText: (text: string) => void;
}

const SpeechLinkContext = createContext<UpdateSpeechState | null>(null);
SpeechLinkContext.displayName = "UpdateSpeechLink";

export const UpdateSpeechLink = SpeechLinkContext.Provider;

export function useUpdateSpeech(): UpdateSpeechState | null {
  return useContext(SpeechLinkContext);
}
