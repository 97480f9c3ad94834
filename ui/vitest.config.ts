import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    restoreMocks: true,
    // The build's product addresses, as the native build would hand them
    // over; not the defaults, so that no test passes on a written-in address.
    env: { VITE_QV_API_URL: "https://api.unit.test", VITE_QV_WEB_URL: "https://www.unit.test/" },
  },
});
