// The frameless window's title bar: drag handle, logo, section navigation and
// the two window buttons.
import type { MouseEvent, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { CloseIcon, MinusIcon } from "../controls/icons";
import { platform } from "../ipc/bridge";
import { ipcClient } from "../ipc/client";
import { LOGO_DATA_URL } from "./logo";
import { NAV_SECTIONS, SETTINGS_ENTRY, SETTINGS_SHORTCUT_LABEL, type Section } from "./sections";

/**
 * A press of the primary button on the region's own surface (not on a button
 * inside it) moves the window; a double press toggles maximized and normal.
 */
export function onDragRegionMouseDown(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  const done = e.detail === 2 ? platform.toggleMaximize() : platform.startDragging();
  done.catch(() => undefined);
}

export function TitleBarButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className="flex h-7 w-7 items-center justify-center rounded-md text-muted hover:text-text"
    >
      {children}
    </button>
  );
}

export function SectionNav({ current, onSelect }: { current: Section; onSelect: (s: Section) => void }) {
  const { t } = useTranslation();
  const settingsLabel = t(SETTINGS_ENTRY.labelKey);
  const settingsCurrent = current === "settings";
  return (
    <nav
      aria-label={t("nav.label")}
      data-drag-region=""
      onMouseDown={onDragRegionMouseDown}
      className="flex min-w-0 flex-1 flex-row items-center gap-2"
    >
      <ul className="mx-auto flex flex-row rounded-lg bg-fill p-1">
        {NAV_SECTIONS.map(({ id, labelKey, Icon }) => {
          const label = t(labelKey);
          const isCurrent = id === current;
          return (
            <li key={id}>
              <button
                type="button"
                aria-label={label}
                title={label}
                aria-current={isCurrent ? "page" : undefined}
                onClick={() => onSelect(id)}
                className={`flex h-7 min-w-9 items-center justify-center whitespace-nowrap rounded-md px-3 text-12 font-medium transition-colors ${
                  isCurrent ? "bg-accent text-on-primary shadow-card" : "text-muted hover:text-text"
                }`}
              >
                <Icon width={16} height={16} className="wide:hidden" />
                <span className="hidden wide:inline">{label}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        aria-label={settingsLabel}
        title={t("nav.withShortcut", { name: settingsLabel, shortcut: SETTINGS_SHORTCUT_LABEL })}
        aria-current={settingsCurrent ? "page" : undefined}
        onClick={() => onSelect("settings")}
        className={`flex h-7 w-7 shrink-0 items-center justify-center rounded-md transition-colors ${
          settingsCurrent ? "bg-accent text-on-primary" : "text-muted hover:text-text"
        }`}
      >
        <SETTINGS_ENTRY.Icon width={18} height={18} />
      </button>
    </nav>
  );
}

export function TitleBar({ section, onSelect }: { section: Section; onSelect: (s: Section) => void }) {
  const { t } = useTranslation();
  const { appInfo } = useApp();
  const native = appInfo.nativeWindowControls;
  return (
    <header
      data-drag-region=""
      onMouseDown={onDragRegionMouseDown}
      className={`flex h-11 shrink-0 flex-row items-center gap-2 pr-2 ${native ? "pl-[76px]" : "pl-3"}`}
    >
      {!native && (
        <img src={LOGO_DATA_URL} alt="" width={18} height={18} className="pointer-events-none h-[18px] w-[18px] rounded-sm" />
      )}
      <SectionNav current={section} onSelect={onSelect} />
      {!native && (
        <div className="flex flex-row items-center">
          <TitleBarButton label={t("titleBar.minimize")} onClick={() => void platform.minimizeWindow().catch(() => undefined)}>
            <MinusIcon width={16} height={16} />
          </TitleBarButton>
          <TitleBarButton label={t("titleBar.hide")} onClick={() => void ipcClient.hideWindow().catch(() => undefined)}>
            <CloseIcon width={16} height={16} />
          </TitleBarButton>
        </div>
      )}
    </header>
  );
}
