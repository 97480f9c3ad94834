import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

type ProductSetting = "QV_API_URL" | "QV_WEB_URL";

// The product service's and the web site's addresses are settings of the
// native build (CMake cache variables): its build of this page hands them
// over in the environment, so both sides name the same service. A build
// started by hand takes the defaults that CMakeLists.txt gives them.
function productSetting(name: ProductSetting): string {
  const given = process.env[name];
  let value = given;
  if (value === undefined || value === "") {
    const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
    value = new RegExp(`set\\(${name}\\s+"([^"]*)"\\s+CACHE`).exec(cmake)?.[1];
    if (value === undefined) throw new Error(`${name} is not given and CMakeLists.txt sets no default for it`);
  }
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${name} is not a URL: "${value}"`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") throw new Error(`${name} is not an http(s) URL: "${value}"`);
  return value;
}

export default defineConfig({
  plugins: [react()],
  // The native side serves the built files from its asset table by path.
  base: "/",
  define: {
    "import.meta.env.VITE_QV_API_URL": JSON.stringify(productSetting("QV_API_URL")),
    "import.meta.env.VITE_QV_WEB_URL": JSON.stringify(productSetting("QV_WEB_URL")),
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
  },
});
