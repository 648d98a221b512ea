import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page runs in the desktop shell's web engine, which is Chromium 102:
// every output is lowered to what that engine understands.
const ENGINE = "chrome102";

export default defineConfig({
  plugins: [react()],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    target: ENGINE,
    cssTarget: ENGINE,
    outDir: "dist",
    emptyOutDir: true,
    // One entry script, the chunks it imports when a section is first
    // needed, and one style sheet. The shell embeds every file of dist and
    // serves the chunks from there under the same policy ('self'); the
    // host page names the entry, whose hash the shell adds to the policy.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    // The machine is shared with C++ builds; a slow first render is no failure.
    testTimeout: 30000,
  },
});
