// The animation features of the section fade, fetched after the first
// render (motionFeatures.ts) and taken in by the layout's own state.
//
// A section change must never be rendered together with their arrival:
// the screen leaving in that render gets its animation while it is already
// leaving, is never told to leave, and the fade waits on it for good (the
// title bar names the new section, the main area keeps the old one, and
// every later change waits behind it). So the layout asks `inPlace()`
// before it changes the section, and changes it once the render that
// brought the features has been committed. A chunk that cannot be loaded
// leaves the page without the fade: sections then change at once, and a
// screen must then not start transparent, since nothing would bring it in.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { FeatureBundle } from "motion/react";

// No features: the fade's elements get no animation and leave at once.
const NO_FEATURES = {} as FeatureBundle;

let loaded: FeatureBundle | null = null;
let loading: Promise<FeatureBundle> | null = null;

function fetchFeatures(): Promise<FeatureBundle> {
  return (loading ??= import("./motionFeatures").then(
    (features) => (loaded = features.default),
    () => (loaded = NO_FEATURES),
  ));
}

export interface FadeFeatures {
  /** What LazyMotion is given: nothing until the features are there. */
  features: FeatureBundle;
  /** Null once the features are in place (or known to be missing); until then, when they are. */
  inPlace: () => Promise<void> | null;
  /** Whether screens fade: false until the features are there, and for good when they cannot be had. */
  fades: boolean;
}

export function useFadeFeatures(): FadeFeatures {
  const [features, setFeatures] = useState<FeatureBundle | null>(() => loaded);
  // Who waits for the features to be in place; null once they are.
  const waiting = useRef<(() => void)[] | null>(features ? null : []);

  useEffect(() => {
    if (features) return;
    let active = true;
    void fetchFeatures().then((f) => {
      if (active) setFeatures(f);
    });
    return () => {
      active = false;
    };
  }, [features]);

  // The render that brought them is committed: every element of the fade
  // has its animation from here on.
  useLayoutEffect(() => {
    if (!features || !waiting.current) return;
    const woken = waiting.current;
    waiting.current = null;
    for (const wake of woken) wake();
  }, [features]);

  const inPlace = useCallback(() => {
    const queue = waiting.current;
    return queue ? new Promise<void>((wake) => queue.push(wake)) : null;
  }, []);

  return { features: features ?? NO_FEATURES, inPlace, fades: features !== null && features !== NO_FEATURES };
}
