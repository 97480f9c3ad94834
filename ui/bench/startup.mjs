// Page start-up in Debian's Chromium: for each view, the time from the start
// of navigation until the script has arrived, and until the view's first
// render is in the document (script parsed, run and first render). Not a
// test: run it by hand with `npm run bench:startup` after a build.
import { distDir, launch, openPage, serve, STARTUP } from "../tests/browser/harness.mjs";

const RUNS = Number(process.env.RUNS ?? 20);
const server = await serve(distDir());
const browser = await launch();

function firstRenderProbe() {
  new MutationObserver((_, observer) => {
    if (document.querySelector("[data-view]")) {
      window.__firstRender = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  for (const view of ["main", "float", "island"]) {
    const arrived = [];
    const rendered = [];
    const scripting = [];
    for (let i = 0; i < RUNS + 2; i++) {
      const { page } = await openPage(browser.context, null, { label: view, commands: STARTUP, eventBus: true });
      await page.addInitScript(firstRenderProbe);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Performance.enable");
      await page.goto(`${server.url}/index.html${view === "main" ? "" : `?view=${view}`}`);
      await page.waitForFunction(() => window.__firstRender !== undefined);
      const t = await page.evaluate(() => ({
        script: performance.getEntriesByType("resource").find((e) => e.name.endsWith(".js")).responseEnd,
        render: window.__firstRender,
      }));
      const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
      await page.close();
      if (i < 2) continue; // warm-up
      arrived.push(t.script);
      rendered.push(t.render);
      scripting.push(metrics.ScriptDuration * 1000);
    }
    const run = rendered.map((r, i) => r - arrived[i]);
    console.log(
      `${view.padEnd(7)} script arrived ${median(arrived).toFixed(1)} ms, first render ${median(rendered).toFixed(1)} ms, ` +
        `parse + run + render ${median(run).toFixed(1)} ms (median of ${RUNS}; min ${Math.min(...run).toFixed(1)}, max ${Math.max(...run).toFixed(1)}), ` +
        `script execution ${median(scripting).toFixed(1)} ms`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
