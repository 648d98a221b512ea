// Looks shared by the controls of the settings panes.

/** Drop-down lists: at least 32 px high, at most 176 px wide. */
export const SELECT_STYLE = "min-h-8 max-w-select rounded-lg border border-control bg-surface px-2 text-13";

/**
 * An unavailable bordered button draws its border and text at half strength
 * rather than fading the whole element, which would fade its focus ring too.
 * The tints are precomputed: the engine has no color-mix().
 */
export const DISABLED_LOOK = "aria-disabled:border-control-50 aria-disabled:text-text-50";

/** Bordered text buttons of the panes (Ask again, Open, Add term, Remove, Save, Check, Check now). */
export const PANE_BUTTON_STYLE = `min-h-8 rounded-lg border border-control px-3 text-12 font-medium ${DISABLED_LOOK}`;

/** Text fields of the own-terms rows. */
export const FIELD_STYLE = "min-h-8 min-w-0 rounded-lg border border-control bg-surface px-2 text-13";

/** A block's own failure line. */
export const ALERT_STYLE = "px-4 py-3 text-12 text-error";
