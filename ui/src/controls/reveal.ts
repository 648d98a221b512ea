// Bringing a block that just appeared into view inside one scrolling box,
// without scrolling the boxes around it and without touching the focus.

function prefersLessMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/**
 * Scrolls `scroller` by the least amount that shows `target` whole; a target
 * taller than the box is shown from its top. Smooth unless the user asked
 * for less motion.
 */
export function revealInside(scroller: HTMLElement | null, target: HTMLElement | null): void {
  if (!scroller || !target) return;
  const box = scroller.getBoundingClientRect();
  const style = getComputedStyle(scroller);
  const top = box.top + scroller.clientTop + parseFloat(style.paddingTop || "0");
  const bottom = box.top + scroller.clientTop + scroller.clientHeight - parseFloat(style.paddingBottom || "0");
  const shown = target.getBoundingClientRect();
  let by = 0;
  if (shown.bottom > bottom) by = shown.bottom - bottom;
  if (shown.top - by < top) by = shown.top - top;
  if (by === 0 || typeof scroller.scrollTo !== "function") return;
  scroller.scrollTo({ top: scroller.scrollTop + by, behavior: prefersLessMotion() ? "auto" : "smooth" });
}
