import type { Config } from "tailwindcss";

// The design scale. Colours are the roles of the style sheet's custom
// properties, so they follow the theme and the section.
const px = (n: number) => `${n / 16}rem`;
const text = (n: number): [string, { lineHeight: string }] => [px(n), { lineHeight: "1.45" }];

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    screens: { wide: "420px" },
    colors: {
      transparent: "transparent",
      current: "currentColor",
      bg: "var(--bg)",
      surface: "var(--surface)",
      sunken: "var(--surface-sunken)",
      text: "var(--text)",
      muted: "var(--text-secondary)",
      control: "var(--control-border)",
      line: "var(--border)",
      primary: "var(--primary)",
      "on-primary": "var(--on-primary)",
      recording: "var(--recording)",
      error: "var(--error-text)",
      success: "var(--success-text)",
      fill: "var(--fill)",
      accent: "var(--accent)",
      wash: "var(--wash)",
      // Tints mixed with transparency, kept as tokens of their own.
      "primary-50": "var(--primary-50)",
      "primary-60": "var(--primary-60)",
      "control-50": "var(--control-border-50)",
      "text-50": "var(--text-50)",
      "error-50": "var(--error-text-50)",
      "on-primary-30": "var(--on-primary-30)",
      "surface-90": "var(--surface-90)",
      "recording-22": "var(--recording-22)",
      backdrop: "var(--backdrop)",
    },
    fontFamily: {
      sans: ["var(--font-sans)"],
    },
    fontSize: {
      11: text(11),
      12: text(12),
      13: text(13),
      14: text(14),
      15: text(15),
      16: text(16),
    },
    fontWeight: {
      normal: "400",
      medium: "500",
      semibold: "600",
    },
    lineHeight: {
      normal: "1.45",
      relaxed: "1.625",
    },
    borderRadius: {
      none: "0",
      sm: px(4),
      md: px(6),
      lg: px(8),
      xl: px(12),
      "2xl": px(16),
      full: "9999px",
    },
    boxShadow: {
      none: "none",
      card: "var(--card-shadow)",
      sm: "0 1px 3px 0 #0000001a, 0 1px 2px -1px #0000001a",
      lg: "0 20px 25px -5px #0000001a, 0 8px 10px -6px #0000001a",
    },
    transitionDuration: {
      DEFAULT: "150ms",
      100: "100ms",
      150: "150ms",
    },
    transitionTimingFunction: {
      DEFAULT: "cubic-bezier(0.4, 0, 0.2, 1)",
    },
    extend: {
      spacing: {
        // fixed pixel sizes of the scale that are not multiples of the unit
        4.5: px(18),
      },
      maxWidth: { select: px(176), chip: px(240) },
      minHeight: { field: px(96) },
      maxHeight: { live: px(96) },
    },
  },
  plugins: [],
} satisfies Config;
