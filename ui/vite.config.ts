/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const START_SCRIPT_MARK = "<!-- theme start script -->";

// The document's start script applies the stored theme before the first paint. It is made
// from the theme store's own decision (themeDecision.js), so both read the entry alike. The
// program's page policy admits it by its SHA-256, which the embedding step takes from the
// built document.
function themeStartScript(): Plugin {
  return {
    name: "fakton-theme-start-script",
    transformIndexHtml: {
      order: "pre",
      handler(html) {
        const decision = readFileSync(new URL("./src/stores/themeDecision.js", import.meta.url), "utf8")
          .replace(/^\s*\/\/.*$/gm, "")
          .replace(/\/\*\*[\s\S]*?\*\//g, "")
          .replace(/^export /m, "")
          .replace(/\n\s*\n+/g, "\n")
          .trim();
        const script =
          `try {\n${decision}\n` +
          `if (themeIsDark(localStorage.getItem("invoices-theme"), matchMedia("(prefers-color-scheme: dark)").matches))` +
          ` document.documentElement.classList.add("dark");\n` +
          `} catch (e) {\n  console.warn("Early theme detection failed:", e);\n}`;
        if (!html.includes(START_SCRIPT_MARK)) throw new Error("index.html lacks the theme start script's place");
        return html.replace(START_SCRIPT_MARK, `<script>${script}</script>`);
      },
    },
  };
}

// The page's engine keeps a script with no character beyond Latin-1 as one byte a character,
// and a single Polish letter makes the whole script two bytes a character, which is slower to
// read in. Every character beyond ASCII is written as its \u escape, which means the same in
// strings, templates, regular expressions and names.
function asciiScripts(): Plugin {
  return {
    name: "fakton-ascii-scripts",
    // After minifying, which would write the escapes back as characters.
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle))
        if (chunk.type === "chunk")
          chunk.code = chunk.code.replace(/[^\x00-\x7f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
    },
  };
}

// The build output is embedded into fakton-app; FAKTON_UI_OUT_DIR lets the C++ build put it
// into its own build folder. One stylesheet; the page's script, and the KSeF visualisation
// with its PDF maker as a part of its own, read when a PDF is first made from a KSeF document.
export default defineConfig({
  plugins: [themeStartScript(), react(), tailwindcss(), asciiScripts()],
  base: "/",
  build: {
    outDir: process.env.FAKTON_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  // A test waits for what it needs: making a PDF or reading a module in for the first time
  // takes seconds on a machine busy with other builds, so the time-outs only end a test that
  // hangs.
  test: { testTimeout: 120_000, hookTimeout: 120_000 },
});
