// Where a dictation stands, from a press of record to the text in the field.
// Apart from the provider, so that the hooks it is built from can name it.
export type DictationPhase = "idle" | "starting" | "recording" | "stopping" | "sending" | "opening";
