// The product addresses come from the build: whatever values it hands over
// are the ones the page uses, and a build that hands over none is refused.
import { afterEach, describe, expect, it, vi } from "vitest";

async function configWith(env: Record<string, string>) {
  for (const [k, v] of Object.entries(env)) vi.stubEnv(k, v);
  vi.resetModules();
  return import("../../src/lib/config");
}

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

describe("product addresses", () => {
  it.each([
    ["https://api.one.test", "https://one.test", "one.test", "https://one.test/auth/desktop-callback"],
    ["http://127.0.0.1:8787/v2/", "https://www.two.test:8443//", "www.two.test:8443", "https://www.two.test:8443/auth/desktop-callback"],
  ])("API %s and site %s give the domain %s and the sign-in page %s", async (api, web, domain, signIn) => {
    const config = await configWith({ VITE_QV_API_URL: api, VITE_QV_WEB_URL: web });
    expect([config.API_URL, config.WEB_URL, config.WEB_DOMAIN, config.LOGIN_URL]).toEqual([api, web, domain, signIn]);
    // The settings' default base is the service the build names, unchanged.
    expect(config.DEFAULT_SETTINGS.api_url).toBe(api);
  });

  it.each(["VITE_QV_API_URL", "VITE_QV_WEB_URL"])("a build without %s is refused", async (name) => {
    await expect(configWith({ [name]: "" })).rejects.toThrow(`The page was built without ${name}`);
  });
});
