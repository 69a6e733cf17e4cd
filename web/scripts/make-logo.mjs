// Draws the logo mark, a single leaf in the accent colour on a transparent
// background, stem at the lower left and tip at the upper right, and writes it
// to src/assets/kivo-rulo-mark.png. Run it again only to change the artwork.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { encodePng } from '../test-support/png.js';

const size = 1024;
const accent = [0x20, 0xa5, 0x6b];
const samples = 4; // per axis, for smooth edges

// The blade is the lens between two circles whose common chord runs from the
// base to the tip; the stem is a rounded bar below the base; a thin midrib is cut out.
const base = [262, 762];
const tip = [872, 152];
const halfWidth = 190;
const axis = [tip[0] - base[0], tip[1] - base[1]];
const length = Math.hypot(axis[0], axis[1]);
const unit = [axis[0] / length, axis[1] / length];
const normal = [-unit[1], unit[0]];
const radius = (length * length) / 4 / (2 * halfWidth) + halfWidth / 2;
const mid = [(base[0] + tip[0]) / 2, (base[1] + tip[1]) / 2];
const offset = radius - halfWidth;
const c1 = [mid[0] + normal[0] * offset, mid[1] + normal[1] * offset];
const c2 = [mid[0] - normal[0] * offset, mid[1] - normal[1] * offset];

function distanceToSegment(p, a, b) {
  const ab = [b[0] - a[0], b[1] - a[1]];
  const t = Math.max(
    0,
    Math.min(1, ((p[0] - a[0]) * ab[0] + (p[1] - a[1]) * ab[1]) / (ab[0] ** 2 + ab[1] ** 2)),
  );
  return Math.hypot(p[0] - a[0] - t * ab[0], p[1] - a[1] - t * ab[1]);
}

const stemFrom = [150, 874];
const stemTo = [300, 724];
const ribFrom = [300, 724];
const ribTo = [base[0] + axis[0] * 0.78, base[1] + axis[1] * 0.78];

function inside(x, y) {
  const p = [x, y];
  const blade =
    Math.hypot(x - c1[0], y - c1[1]) <= radius && Math.hypot(x - c2[0], y - c2[1]) <= radius;
  const rib = distanceToSegment(p, ribFrom, ribTo) <= 11;
  const stem = distanceToSegment(p, stemFrom, stemTo) <= 26;
  return (blade && !rib) || (stem && !blade);
}

const rgba = new Uint8Array(size * size * 4);
for (let y = 0; y < size; y += 1) {
  for (let x = 0; x < size; x += 1) {
    let hits = 0;
    for (let sy = 0; sy < samples; sy += 1) {
      for (let sx = 0; sx < samples; sx += 1) {
        if (inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples)) hits += 1;
      }
    }
    if (hits === 0) continue;
    const at = (y * size + x) * 4;
    rgba[at] = accent[0];
    rgba[at + 1] = accent[1];
    rgba[at + 2] = accent[2];
    rgba[at + 3] = Math.round((255 * hits) / (samples * samples));
  }
}

const out = fileURLToPath(new URL('../src/assets/kivo-rulo-mark.png', import.meta.url));
writeFileSync(out, encodePng(size, size, rgba));
console.log(`wrote ${out}`);
