// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { PNG } from "pngjs";
import { describe, expect, it } from "vitest";

const file = (path: string) => readFileSync(fileURLToPath(new URL(`../../${path}`, import.meta.url)));

// Width, height, bit depth and colour type straight from the IHDR chunk, so
// a palette or 16-bit file cannot slip through a decoder's conversion.
function header(png: Buffer) {
  expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  expect(png.toString("ascii", 12, 16)).toBe("IHDR");
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20), bitDepth: png[24], colourType: png[25] };
}

function pixel(png: PNG, x: number, y: number) {
  const o = (y * png.width + x) * 4;
  return [...png.data.subarray(o, o + 4)];
}

// The average colour of the fully opaque pixels.
function opaqueColour(png: PNG) {
  const sum = [0, 0, 0];
  let n = 0;
  for (let o = 0; o < png.data.length; o += 4) {
    if (png.data[o + 3] !== 255) continue;
    for (let k = 0; k < 3; k++) sum[k] += png.data[o + k];
    n++;
  }
  return sum.map((s) => Math.round(s / n));
}

describe("the page's pictures", () => {
  it.each([
    ["ui/public/logo.png", 512, [0xc9, 0x4a, 0x15]],
    ["ui/public/logo-icon.png", 500, [255, 255, 255]],
  ])("%s is %i px square 8-bit RGBA, a mark on a transparent ground", (path, size, colour) => {
    const data = file(path.replace(/^ui\//, ""));
    expect(header(data)).toEqual({ width: size, height: size, bitDepth: 8, colourType: 6 });
    const png = PNG.sync.read(data);
    for (const [x, y] of [[0, 0], [size - 1, 0], [0, size - 1], [size - 1, size - 1], [size / 2, 2]]) {
      expect(pixel(png, x, y)[3]).toBe(0);
    }
    expect(opaqueColour(png)).toEqual(colour);
  });
});

describe("the application icons", () => {
  it.each([
    ["32x32.png", 32],
    ["128x128.png", 128],
    ["128x128@2x.png", 256],
  ])("%s is %i px square 8-bit RGBA", (name, size) => {
    expect(header(file(`../icons/${name}`))).toEqual({ width: size, height: size, bitDepth: 8, colourType: 6 });
  });

  it("icon.ico is an icon directory whose entries are PNGs of the sizes they claim", () => {
    const ico = file("../icons/icon.ico");
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2)]).toEqual([0, 1]);
    const count = ico.readUInt16LE(4);
    const sizes = [];
    for (let k = 0; k < count; k++) {
      const e = 6 + 16 * k;
      const claimed = ico[e] || 256;
      const png = ico.subarray(ico.readUInt32LE(e + 12), ico.readUInt32LE(e + 12) + ico.readUInt32LE(e + 8));
      expect(header(png)).toMatchObject({ width: claimed, height: claimed, colourType: 6 });
      sizes.push(claimed);
    }
    expect(sizes).toContain(32);
    expect(sizes).toContain(256);
  });

  it("icon.icns is a well-formed icon family with PNG entries", () => {
    const icns = file("../icons/icon.icns");
    expect(icns.toString("ascii", 0, 4)).toBe("icns");
    expect(icns.readUInt32BE(4)).toBe(icns.length);
    const entries: Record<string, number> = {};
    for (let o = 8; o < icns.length; o += icns.readUInt32BE(o + 4)) {
      entries[icns.toString("ascii", o, o + 4)] = header(icns.subarray(o + 8, o + icns.readUInt32BE(o + 4))).width;
    }
    expect(entries).toEqual({ ic07: 128, ic08: 256, ic09: 512 });
  });
});
