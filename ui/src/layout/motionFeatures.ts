// The animation features of the section fade, in a chunk of their own: the
// first screen appears without a fade, so they are not needed before the
// first render and are fetched after it.
export { domAnimation as default } from "motion/react";
