import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    restoreMocks: true,
    // The views run on fake timers, so no test depends on how fast the
    // machine is; the wall-clock bound only catches a hang. Vitest's 5 s
    // default failed the heaviest tests (a recording's meter rendered for 8 s
    // of test time) when CTest ran the suite beside every other test.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // The build's product addresses, as the native build would hand them
    // over; not the defaults, so that no test passes on a written-in address.
    env: { VITE_QV_API_URL: "https://api.unit.test", VITE_QV_WEB_URL: "https://www.unit.test/" },
  },
});
