import { defineConfig } from "vitest/config";

// The desktop program embeds the output folder as it is: file names without content hashes. The
// entry is assets/index.js; each part loaded on demand (the signed-in frame, each management view)
// is a chunk named for its module.
export default defineConfig({
  base: "./",
  build: {
    outDir: process.env.QV_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? "").endsWith(".css") ? "assets/index.css" : "assets/[name][extname]",
      },
    },
  },
  test: {
    // Pure modules run in plain node; a file that needs a document says so in its first line
    // ("// @vitest-environment jsdom"): starting jsdom for every file was half of the run's time.
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The frame's first render loads most of the page's modules, which takes seconds on a busy machine.
    testTimeout: 30000,
  },
});
