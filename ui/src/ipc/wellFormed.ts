// What the page sends crosses to the back-end as JSON text, and a string
// holding an unpaired UTF-16 surrogate (a field can: an input event may set
// one) is written by JSON.stringify as a \ud800-style escape that stands for
// no character, so the back-end's reader refuses the whole message. Every
// text the page sends is therefore made well-formed first: each lone
// surrogate becomes U+FFFD, the replacement character, and everything else
// is left exactly as it was.

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const ANY_SURROGATE = /[\uD800-\uDFFF]/;

/** The text with each unpaired surrogate replaced by U+FFFD. */
export function wellFormedText(text: string): string {
  // Most texts hold no surrogate at all: one quick scan, no copy.
  if (!ANY_SURROGATE.test(text)) return text;
  return text.replace(LONE_SURROGATE, "\uFFFD");
}

/** A JSON-ready value with every text in it (keys too) made well-formed. */
export function wellFormed<T>(value: T): T {
  return repair(value) as T;
}

function repair(value: unknown): unknown {
  if (typeof value === "string") return wellFormedText(value);
  if (Array.isArray(value)) return value.map(repair);
  if (typeof value !== "object" || value === null) return value;
  // What JSON.stringify writes of an object: its own enumerable keys, or
  // what its toJSON gives.
  const json = (value as { toJSON?: unknown }).toJSON;
  if (typeof json === "function") return repair((json as () => unknown).call(value));
  const out: Record<string, unknown> = {};
  for (const [key, inner] of Object.entries(value)) out[wellFormedText(key)] = repair(inner);
  return out;
}
