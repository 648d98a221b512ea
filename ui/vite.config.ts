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
    // One script and one style sheet: the shell embeds exactly these files
    // and computes the script's hash for its content security policy.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
        codeSplitting: false,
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
