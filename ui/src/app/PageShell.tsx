// The layout column inside the providers. It carries the section so the
// section's accent and wash apply to everything inside it.
export function PageShell() {
  return <div className="section-column flex h-full flex-col" data-section="dictation" />;
}
