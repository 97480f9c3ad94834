// Draws the page's pictures (ui/public) and the application icons (icons/)
// from signed distance fields, so every size is crisp and the output is
// byte-for-byte reproducible. Run: npm run pictures
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { PNG } from "pngjs";

const uiDir = dirname(dirname(fileURLToPath(import.meta.url)));
const publicDir = join(uiDir, "public");
const iconsDir = join(uiDir, "..", "icons");

const PRIMARY = [0xc9, 0x4a, 0x15];
const PRIMARY_LIGHT = [0xdf, 0x66, 0x2c];
const WHITE = [0xff, 0xff, 0xff];

// Distance functions in unit square coordinates (y grows downwards).
const capsule = (ax, ay, bx, by, r) => (x, y) => {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const h = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(px - dx * h, py - dy * h) - r;
};

// A stroked circular arc with round ends, from angle a0 to a1 (radians,
// measured clockwise from +x because y points down).
const arc = (cx, cy, radius, a0, a1, width) => {
  const ends = [a0, a1].map((a) => [cx + radius * Math.cos(a), cy + radius * Math.sin(a)]);
  const mid = (a0 + a1) / 2, half = (a1 - a0) / 2;
  return (x, y) => {
    const a = Math.atan2(y - cy, x - cx);
    let d = a - mid;
    d = Math.atan2(Math.sin(d), Math.cos(d));
    if (Math.abs(d) <= half) return Math.abs(Math.hypot(x - cx, y - cy) - radius) - width / 2;
    return Math.min(...ends.map(([ex, ey]) => Math.hypot(x - ex, y - ey))) - width / 2;
  };
};

const roundedSquare = (inset, radius) => (x, y) => {
  const qx = Math.abs(x - 0.5) - (0.5 - inset - radius);
  const qy = Math.abs(y - 0.5) - (0.5 - inset - radius);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
};

const union = (...fs) => (x, y) => Math.min(...fs.map((f) => f(x, y)));

// Maps a shape drawn in the unit square into the box (x0, y0, size).
const placed = (f, x0, y0, size) => (x, y) => f((x - x0) / size, (y - y0) / size) * size;

// The mark: a microphone on its stand with two sound waves on each side.
function microphone({ waves, stroke }) {
  const body = union(
    capsule(0.5, 0.25, 0.5, 0.47, 0.115),
    arc(0.5, 0.44, 0.205, 0, Math.PI, stroke),
    capsule(0.5, 0.645, 0.5, 0.76, stroke / 2),
    capsule(0.39, 0.78, 0.61, 0.78, stroke / 2),
  );
  const near = [];
  const far = [];
  if (waves) {
    const w = Math.PI / 5.5;
    near.push(arc(0.5, 0.4, 0.31, -w, w, stroke * 0.85), arc(0.5, 0.4, 0.31, Math.PI - w, Math.PI + w, stroke * 0.85));
    far.push(arc(0.5, 0.4, 0.41, -w, w, stroke * 0.85), arc(0.5, 0.4, 0.41, Math.PI - w, Math.PI + w, stroke * 0.85));
  }
  return { body, near: near.length ? union(...near) : null, far: far.length ? union(...far) : null };
}

// Layers are painted back to front; each is [distance fn, colour fn, alpha].
function render(size, layers) {
  const png = new PNG({ width: size, height: size, colorType: 6, bitDepth: 8 });
  const px = 1 / size;
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = (i + 0.5) * px, y = (j + 0.5) * px;
      let r = 0, g = 0, b = 0, a = 0; // premultiplied
      for (const [shape, colour, alpha] of layers) {
        // Coverage from the distance to the edge, one pixel of antialiasing.
        const cover = Math.max(0, Math.min(1, 0.5 - shape(x, y) / px)) * alpha;
        if (cover === 0) continue;
        const [cr, cg, cb] = colour(x, y);
        r = cr * cover + r * (1 - cover);
        g = cg * cover + g * (1 - cover);
        b = cb * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      const o = (j * size + i) * 4;
      png.data[o] = a ? Math.round(r / a) : 0;
      png.data[o + 1] = a ? Math.round(g / a) : 0;
      png.data[o + 2] = a ? Math.round(b / a) : 0;
      png.data[o + 3] = Math.round(a * 255);
    }
  }
  return PNG.sync.write(png, { colorType: 6, bitDepth: 8, inputHasAlpha: true });
}

const flat = (c) => () => c;

function markLayers(colour, { waves = true, stroke = 0.06, box = [0, 0, 1] } = {}) {
  const { body, near, far } = microphone({ waves, stroke });
  const [x0, y0, s] = box;
  const layers = [];
  if (far) layers.push([placed(far, x0, y0, s), flat(colour), 0.5]);
  if (near) layers.push([placed(near, x0, y0, s), flat(colour), 0.8]);
  layers.push([placed(body, x0, y0, s), flat(colour), 1]);
  return layers;
}

// The application icon: a warm rounded tile with the mark in white. Small
// sizes drop the waves and thicken the strokes so the tray icon stays legible.
function appIcon(size) {
  const small = size <= 48;
  const gradient = (_x, y) => PRIMARY_LIGHT.map((c, k) => c + (PRIMARY[k] - c) * Math.min(1, y * 1.2));
  return render(size, [
    [roundedSquare(small ? 0.03 : 0.06, small ? 0.2 : 0.21), gradient, 1],
    ...markLayers(WHITE, small ? { waves: false, stroke: 0.085, box: [0.05, 0.05, 0.9] } : { box: [0.1, 0.1, 0.8] }),
  ]);
}

// ICO with PNG entries (understood since Windows Vista).
function ico(entries) {
  const header = Buffer.alloc(6 + 16 * entries.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(entries.length, 4);
  let offset = header.length;
  entries.forEach(([size, data], k) => {
    const e = 6 + 16 * k;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt8(0, e + 2);
    header.writeUInt8(0, e + 3);
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...entries.map(([, data]) => data)]);
}

// ICNS: big-endian "type, length" records; ic07/ic08/ic09 hold PNG data.
function icns(entries) {
  const records = entries.map(([type, data]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "ascii");
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "ascii");
  head.writeUInt32BE(8 + records.reduce((n, r) => n + r.length, 0), 4);
  return Buffer.concat([head, ...records]);
}

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  console.log(`${path} (${data.length} bytes)`);
}

// The page's logo sits on white; the floating button's icon sits on the
// primary-coloured button, so it is drawn in white.
write(join(publicDir, "logo.png"), render(512, markLayers(PRIMARY)));
write(join(publicDir, "logo-icon.png"), render(500, markLayers(WHITE, { box: [0.04, 0.04, 0.92] })));

const icons = Object.fromEntries([16, 32, 48, 128, 256, 512].map((s) => [s, appIcon(s)]));
write(join(iconsDir, "32x32.png"), icons[32]);
write(join(iconsDir, "128x128.png"), icons[128]);
write(join(iconsDir, "128x128@2x.png"), icons[256]);
write(join(iconsDir, "icon.ico"), ico([16, 32, 48, 256].map((s) => [s, icons[s]])));
write(join(iconsDir, "icon.icns"), icns([["ic07", icons[128]], ["ic08", icons[256]], ["ic09", icons[512]]]));
