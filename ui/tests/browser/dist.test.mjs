import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, it } from "node:test";
import { JSDOM } from "jsdom";
import { distDir, productUrls } from "./harness.mjs";

const dist = distDir();
const uiDir = new URL("../../", import.meta.url).pathname;

function filesBelow(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesBelow(join(dir, e.name)) : ["/" + relative(dist, join(dir, e.name))],
  );
}

const describeElement = (e) => [e.tagName.toLowerCase(), Object.fromEntries([...e.attributes].map((a) => [a.name, a.value]))];

describe("the built page", () => {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const { document } = new JSDOM(html).window;
  const script = document.querySelector("script");
  const sheet = document.querySelector("link");

  it("starts with the HTML5 doctype and an English html element", () => {
    assert.match(html, /^<!doctype html>\s*<html lang="en">/i);
    assert.equal(document.documentElement.getAttribute("lang"), "en");
  });

  it("has exactly the head it should, in order", () => {
    const head = [...document.head.children].map(describeElement);
    assert.deepEqual(head, [
      ["meta", { charset: "UTF-8" }],
      ["meta", { name: "viewport", content: "width=device-width, initial-scale=1.0" }],
      ["title", {}],
      ["style", {}],
      ["script", { type: "module", crossorigin: "", src: script?.getAttribute("src") }],
      ["link", { rel: "stylesheet", crossorigin: "", href: sheet?.getAttribute("href") }],
    ]);
    assert.equal(document.title, "Quorvelin Desktop");
    assert.match(script.getAttribute("src"), /^\/assets\/index-[\w-]{8}\.js$/);
    assert.match(sheet.getAttribute("href"), /^\/assets\/index-[\w-]{8}\.css$/);
  });

  it("makes the html background transparent inline", () => {
    const css = document.querySelector("style").textContent.replace(/\s+/g, "");
    assert.match(css, /^html\{background(-color)?:(transparent|#0000|rgba\(0,0,0,0\))\}$/);
  });

  it("has one empty root element in the body", () => {
    assert.deepEqual([...document.body.children].map(describeElement), [["div", { id: "root" }]]);
    assert.equal(document.getElementById("root").innerHTML, "");
  });

  it("ships the page, its two assets and the two pictures, and nothing else", () => {
    assert.deepEqual(filesBelow(dist).sort(), ["/index.html", "/logo-icon.png", "/logo.png", script.getAttribute("src"), sheet.getAttribute("href")].sort());
  });

  it("carries the product addresses it was built with", () => {
    const { api, web } = productUrls();
    const code = readFileSync(join(dist, script.getAttribute("src")), "utf8");
    for (const url of [api, web]) assert.ok(code.includes(url), `${url} is not in the bundle`);
  });

  it("ships the pictures unchanged", () => {
    for (const name of ["logo.png", "logo-icon.png"]) {
      assert.ok(readFileSync(join(dist, name)).equals(readFileSync(join(uiDir, "public", name))), name);
    }
  });
});
