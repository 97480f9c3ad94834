import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [react()],
  // The native side serves the built files from its asset table by path.
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
  },
});
