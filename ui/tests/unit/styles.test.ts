// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import postcss from "postcss";
import tailwindcss from "tailwindcss";
import { beforeAll, describe, expect, it } from "vitest";
import config from "../../tailwind.config";

const sheet = readFileSync(fileURLToPath(new URL("../../src/index.css", import.meta.url)), "utf8");

// Compiles the real sheet and theme against markup that uses the classes
// under test, the way the build does against the views.
async function compile(markup: string): Promise<postcss.Root> {
  const result = await postcss([tailwindcss({ ...config, content: [{ raw: markup, extension: "html" }] })]).process(sheet, {
    from: undefined,
  });
  return result.root;
}

function declarations(root: postcss.Root, selector: string): Record<string, string> {
  const found: Record<string, string> = {};
  root.walkRules((rule) => {
    if (rule.selector.split(/,\s*/).includes(selector)) rule.walkDecls((d) => void (found[d.prop] = d.value));
  });
  return found;
}

function keyframes(root: postcss.Root, name: string): Record<string, Record<string, string>> {
  const frames: Record<string, Record<string, string>> = {};
  root.walkAtRules("keyframes", (at) => {
    if (at.params !== name) return;
    at.walkRules((rule) => {
      const decls: Record<string, string> = {};
      rule.walkDecls((d) => void (decls[d.prop] = d.value));
      frames[rule.selector.replace(/\s+/g, "")] = decls;
    });
  });
  return frames;
}

describe("the style sheet", () => {
  let root: postcss.Root;
  beforeAll(async () => {
    root = await compile(
      '<div class="bg-primary text-primary border-primary ring-primary bg-primary/10 hover:bg-primary/90 focus:ring-primary/50 dark:bg-gray-900">',
    );
  });

  it("sets the page itself up as a transparent, unscrolled, full-height canvas", () => {
    for (const selector of ["html", "body"]) {
      expect(declarations(root, selector)).toMatchObject({
        margin: "0",
        padding: "0",
        overflow: "hidden",
        background: "transparent",
        height: "100%",
        "font-family": '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
        "-webkit-font-smoothing": "antialiased",
      });
    }
    expect(declarations(root, "#root")).toMatchObject({ height: "100%" });
  });

  it("turns text selection off everywhere but in text fields", () => {
    expect(declarations(root, "*")).toMatchObject({ "user-select": "none" });
    expect(declarations(root, "input")).toMatchObject({ "user-select": "text" });
    expect(declarations(root, "textarea")).toMatchObject({ "user-select": "text" });
  });

  it.each([
    [".bg-primary", "background-color", "rgb(201 74 21 / var(--tw-bg-opacity, 1))"],
    [".text-primary", "color", "rgb(201 74 21 / var(--tw-text-opacity, 1))"],
    [".border-primary", "border-color", "rgb(201 74 21 / var(--tw-border-opacity, 1))"],
    [".ring-primary", "--tw-ring-color", "rgb(201 74 21 / var(--tw-ring-opacity, 1))"],
    [".bg-primary\\/10", "background-color", "rgb(201 74 21 / 0.1)"],
    [".hover\\:bg-primary\\/90:hover", "background-color", "rgb(201 74 21 / 0.9)"],
    [".focus\\:ring-primary\\/50:focus", "--tw-ring-color", "rgb(201 74 21 / 0.5)"],
  ])("%s uses the primary colour #C94A15", (selector, prop, value) => {
    expect(declarations(root, selector)[prop]).toBe(value);
  });

  it("does not follow the system's dark mode", () => {
    root.walkAtRules("media", (at) => expect(at.params).not.toMatch(/prefers-color-scheme/));
  });

  it.each([
    [".animate-island-expand", "island-expand 0.35s cubic-bezier(0.34, 1.56, 0.64, 1) forwards"],
    [".animate-pulse-red", "pulse-red 1.5s ease-in-out infinite"],
    [".animate-bounce", "bounce 1s infinite"],
    [".animate-pulse", "pulse 2s cubic-bezier(0.4, 0, 0.6, 1) infinite"],
    [".animate-spin", "spin 1s linear infinite"],
  ])("carries %s even when no view uses it yet", (selector, animation) => {
    expect(declarations(root, selector).animation).toBe(animation);
  });

  it("island-expand grows from half size, faded and rounder, to the card", () => {
    expect(keyframes(root, "island-expand")).toEqual({
      "0%": { transform: "scale(0.5)", opacity: "0.8", "border-radius": "22px" },
      "100%": { transform: "scale(1)", opacity: "1", "border-radius": "16px" },
    });
  });

  it("pulse-red is a primary-coloured ring that grows to 8 px and fades", () => {
    expect(keyframes(root, "pulse-red")).toEqual({
      "0%,100%": { "box-shadow": "0 0 0 0 #C94A15B3" },
      "50%": { "box-shadow": "0 0 0 8px #C94A1500" },
    });
  });
});
