// Pictures for the tests: a made-up desktop, so screenshots show what the
// overlay does with a real picture.
import { encodePng } from './png.js';

/** A width × height "desktop": a gradient with a few window-like blocks. */
export function desktopPicture(width, height) {
  const rgba = new Uint8Array(width * height * 4);
  const blocks = [
    [0.08, 0.1, 0.42, 0.55, [250, 250, 248]],
    [0.5, 0.2, 0.9, 0.7, [236, 242, 250]],
    [0.15, 0.62, 0.6, 0.9, [255, 246, 232]],
  ];
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = (y * width + x) * 4;
      let colour = [40 + Math.round((80 * x) / width), 90 + Math.round((60 * y) / height), 140];
      for (const [x0, y0, x1, y1, c] of blocks) {
        if (x >= x0 * width && x < x1 * width && y >= y0 * height && y < y1 * height) {
          const bar = y < y0 * height + 24;
          const line =
            !bar &&
            (y - Math.round(y0 * height)) % 22 === 10 &&
            x > x0 * width + 16 &&
            x < x1 * width - 40;
          colour = bar ? [60, 70, 66] : line ? [150, 160, 155] : c;
        }
      }
      rgba[at] = colour[0];
      rgba[at + 1] = colour[1];
      rgba[at + 2] = colour[2];
      rgba[at + 3] = 255;
    }
  }
  return encodePng(width, height, rgba);
}
