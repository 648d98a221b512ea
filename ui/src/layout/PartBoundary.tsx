// Stands in for a part of the page (a section or the AI panel in a chunk of
// its own) that failed, so the rest of the window stays usable. A chunk
// that could not be fetched stays failed for the life of the document: the
// engine keeps a failed module and React keeps the failed lazy component,
// so fetching it again in place cannot work. The way back is to load the
// page afresh; the fields' texts come back through the draft.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export function PartFailed() {
  const { t } = useTranslation();
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center text-13 text-error">
      <p>{t("partError.message")}</p>
      <button
        type="button"
        onClick={() => window.location.reload()}
        className="rounded-lg border border-line bg-surface px-3 py-2 text-13 font-medium text-text hover:bg-sunken"
      >
        {t("partError.reload")}
      </button>
    </div>
  );
}

interface State {
  failed: boolean;
}

export class PartBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("talvio: a part of the page failed", error, info.componentStack ?? "");
  }

  render(): ReactNode {
    return this.state.failed ? <PartFailed /> : this.props.children;
  }
}
