// The sentence the user reads for a CommandError.
import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { KNOWN_ERROR_CODES } from "./errors";
import type { CommandError } from "./types";

export function formatError(t: TFunction, error: CommandError): string {
  // A held recording's error is the storage failure; its detail is why the
  // send failed, which is not what the sentence names.
  const message = error.detail !== undefined && error.held !== true ? error.detail : error.message;
  const name = error.group !== undefined ? (t(`keyGroups.${error.group}`) as string) : "";
  let key: string;
  if (typeof error.code === "string" && error.code.length > 0 && KNOWN_ERROR_CODES.has(error.code)) {
    key = `errors.codes.${error.code}`;
  } else if (error.kind === "settings") {
    key = "errors.settings";
  } else {
    key = "errors.app";
  }
  let sentence = t(key, { message, name }) as string;
  if (error.kept !== undefined || error.held === true) {
    sentence += " " + (t("errors.kept") as string);
  } else if (error.pending !== undefined) {
    sentence += " " + (t("errors.waiting") as string);
  }
  return sentence;
}

export function useErrorText(): (error: CommandError) => string {
  const { t } = useTranslation();
  return useCallback((error: CommandError) => formatError(t, error), [t]);
}
