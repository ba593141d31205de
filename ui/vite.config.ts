import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is embedded into fakton-app; FAKTON_UI_OUT_DIR lets the C++ build put it
// into its own build folder.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: process.env.FAKTON_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
});
