// The icon set: line drawings on a 24-unit grid, hidden from assistive technology.
import type { SVGProps } from "react";

export type IconProps = SVGProps<SVGSVGElement>;

export function IconBase({ children, ...rest }: IconProps) {
  return (
    <svg
      width={20}
      height={20}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      {...rest}
    >
      {children}
    </svg>
  );
}

export const MicrophoneIcon = (p: IconProps) => (
  <IconBase {...p}>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6" />
  </IconBase>
);

export const ChevronDownIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="m6 9 6 6 6-6" />
  </IconBase>
);

export const CopyIcon = (p: IconProps) => (
  <IconBase {...p}>
    <rect x="9" y="9" width="11" height="11" rx="2" />
    <path d="M15 9V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3" />
  </IconBase>
);

export const CheckIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="m5 12.5 4.5 4.5L19 7.5" />
  </IconBase>
);

export const MinusIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M5 12h14" />
  </IconBase>
);

export const CloseIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M6 6l12 12M18 6 6 18" />
  </IconBase>
);

export const SpeakerIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M4 9.5v5h3.5L12 18.5v-13L7.5 9.5z" />
    <path d="M15.5 9.5a3.5 3.5 0 0 1 0 5M18 7a7 7 0 0 1 0 10" />
  </IconBase>
);

export const HistoryIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M3.5 12a8.5 8.5 0 1 0 2.5-6" />
    <path d="M3.5 4v4h4M12 8v4.5l3 2" />
  </IconBase>
);

export const StopIcon = (p: IconProps) => (
  <IconBase {...p}>
    <rect x="6" y="6" width="12" height="12" rx="2.5" fill="currentColor" stroke="none" />
  </IconBase>
);

export const GearIcon = (p: IconProps) => (
  <IconBase {...p}>
    <circle cx="12" cy="12" r="8" strokeWidth={3} strokeDasharray="3.34 3.34" strokeLinecap="butt" />
    <circle cx="12" cy="12" r="5.5" />
    <circle cx="12" cy="12" r="1.8" />
  </IconBase>
);

export const ClearIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M9 5h10a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H9l-6-7z" />
    <path d="m11 9.5 5 5M16 9.5l-5 5" />
  </IconBase>
);

export const FileOpenIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
    <path d="M14 3v5h5M12 17.5v-6M9.5 14 12 11.5l2.5 2.5" />
  </IconBase>
);

export const SparklesIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M10 3.5 11.8 8.2 16.5 10l-4.7 1.8L10 16.5l-1.8-4.7L3.5 10l4.7-1.8z" />
    <path d="m17.5 14 .9 2.1 2.1.9-2.1.9-.9 2.1-.9-2.1-2.1-.9 2.1-.9z" />
  </IconBase>
);

export const TakeTextIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M4 6h16M4 10.5h11M4 15h6" />
    <path d="M20 12v3.5a2.5 2.5 0 0 1-2.5 2.5H13m0 0 2.5-2.5M13 18l2.5 2.5" />
  </IconBase>
);

export const PlayIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M8 5.5v13a1 1 0 0 0 1.5.86l10.4-6.5a1 1 0 0 0 0-1.72L9.5 4.64A1 1 0 0 0 8 5.5z" fill="currentColor" stroke="none" />
  </IconBase>
);

export const PauseIcon = (p: IconProps) => (
  <IconBase {...p}>
    <rect x="6.5" y="5" width="4" height="14" rx="1.2" fill="currentColor" stroke="none" />
    <rect x="13.5" y="5" width="4" height="14" rx="1.2" fill="currentColor" stroke="none" />
  </IconBase>
);

export const SlidersIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M4 8h16M4 16h16" />
    <circle cx="9" cy="8" r="2.3" fill="var(--surface)" />
    <circle cx="15" cy="16" r="2.3" fill="var(--surface)" />
  </IconBase>
);

export const KeyIcon = (p: IconProps) => (
  <IconBase {...p}>
    <circle cx="7.5" cy="12" r="3.5" />
    <path d="M11 12h9.5M17 12v3M20 12v2.5" />
  </IconBase>
);

export const ShieldIcon = (p: IconProps) => (
  <IconBase {...p}>
    <path d="M12 3 19 6v5.5c0 4.3-3 7.8-7 9.5-4-1.7-7-5.2-7-9.5V6z" />
    <path d="m9 12 2.2 2.2L15.5 10" />
  </IconBase>
);
