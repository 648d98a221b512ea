// Tells, for as long as it holds, that the page's work is being kept nowhere
// but in memory: the fields' texts (their draft writes fail for want of
// storage or of the keychain, or were handed over before the earlier draft
// could be read) or recordings (the back-end could write them nowhere).
// Nothing to dismiss: it goes by itself once the texts or recordings are
// kept again.
import { useTranslation } from "react-i18next";

/** Why the texts are held in memory only (or, too large for a draft or
 * refused as unreadable, nowhere). */
export type TextsUnkept = "storage" | "keychain" | "unread" | "tooLarge" | "refused";

const TEXTS_KEYS: Record<TextsUnkept, string> = {
  storage: "notices.textsUnkept",
  keychain: "notices.textsKeyring",
  unread: "notices.textsUnread",
  tooLarge: "notices.textsTooLarge",
  refused: "notices.textsRefused",
};

export function StorageNotice({ texts, recordings }: { texts: TextsUnkept | null; recordings: boolean }) {
  const { t } = useTranslation();
  if (texts === null && !recordings) return null;
  return (
    <div role="alert" className="mx-3 mt-2 flex flex-col gap-1 rounded-lg border border-line bg-surface px-3 py-2 text-12 text-error">
      {texts !== null && <p>{t(TEXTS_KEYS[texts])}</p>}
      {recordings && <p>{t("notices.recordingsUnkept")}</p>}
    </div>
  );
}
