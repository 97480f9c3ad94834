import type { Config } from "tailwindcss";

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  // One appearance only; `dark:` variants apply under a `.dark` class nobody sets.
  darkMode: "class",
  // The animations are part of the sheet's contract, whichever views use them.
  safelist: ["animate-island-expand", "animate-pulse-red", "animate-bounce", "animate-pulse", "animate-spin"],
  theme: {
    extend: {
      colors: {
        primary: "#C94A15",
      },
      keyframes: {
        "island-expand": {
          "0%": { transform: "scale(0.5)", opacity: "0.8", borderRadius: "22px" },
          "100%": { transform: "scale(1)", opacity: "1", borderRadius: "16px" },
        },
        "pulse-red": {
          "0%, 100%": { boxShadow: "0 0 0 0 #C94A15B3" },
          "50%": { boxShadow: "0 0 0 8px #C94A1500" },
        },
      },
      animation: {
        "island-expand": "island-expand 0.35s cubic-bezier(0.34, 1.56, 0.64, 1) forwards",
        "pulse-red": "pulse-red 1.5s ease-in-out infinite",
      },
    },
  },
  plugins: [],
} satisfies Config;
