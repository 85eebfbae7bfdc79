// Verifies the generated launcher artwork: every PNG is 8-bit RGBA,
// non-interlaced, at its exact size; the window frame is transparent around
// its outline and opaque inside; the .ico holds the sizes Windows expects.
// usage: node tools/artwork/check.mjs [repo root]
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

const root = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const assets = join(root, 'page', 'src', 'assets');

const PNGS = {
  'window_jiazaigengxing.png': [1272, 879],
  'bg_jiazaigengxing.png': [1180, 769],
  'logo.png': [500, 278],
  'btn_close.png': [70, 70],
  'btn_jiazaigengxing1.png': [344, 111],
  'btn_jiazaigengxing2.png': [286, 111],
  'btn_minimize.png': [53, 53],
  'btn_retry.png': [110, 30],
};
const ICON_SIZES = [16, 32, 48, 64, 128, 256];
const PNG_SIG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

class CheckError extends Error {}
const must = (cond, msg) => {
  if (!cond) throw new CheckError(msg);
};

// Reads an 8-bit RGBA PNG into { width, height, px } after checking its header.
function readPng(buf, [w, h]) {
  must(buf.length > 33 && buf.subarray(0, 8).equals(PNG_SIG), 'not a PNG (bad signature)');
  must(buf.toString('latin1', 12, 16) === 'IHDR', 'first chunk is not IHDR');
  const width = buf.readUInt32BE(16);
  const height = buf.readUInt32BE(20);
  const [depth, colour, , , interlace] = buf.subarray(24, 29);
  must(width === w && height === h, `size ${width}x${height}, expected ${w}x${h}`);
  must(depth === 8, `bit depth ${depth}, expected 8`);
  must(colour === 6, `colour type ${colour}, expected 6 (RGBA)`);
  must(interlace === 0, `interlace method ${interlace}, expected 0`);

  const idat = [];
  let off = 8;
  let ended = false;
  while (off + 12 <= buf.length) {
    const len = buf.readUInt32BE(off);
    const type = buf.toString('latin1', off + 4, off + 8);
    must(off + 12 + len <= buf.length, `chunk ${type} runs past the end of the file`);
    if (type === 'IDAT') idat.push(buf.subarray(off + 8, off + 8 + len));
    off += 12 + len;
    if (type === 'IEND') {
      ended = true;
      break;
    }
  }
  must(ended, 'no IEND chunk');
  must(idat.length > 0, 'no IDAT chunk');
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  must(raw.length === height * (stride + 1), `image data is ${raw.length} bytes, expected ${height * (stride + 1)}`);

  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? px[row + i - 4] : 0;
      const b = y > 0 ? px[row - stride + i] : 0;
      const c = i >= 4 && y > 0 ? px[row - stride + i - 4] : 0;
      let pred;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) >> 1; break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw new CheckError(`row ${y} has unknown filter ${filter}`);
      }
      px[row + i] = (src[i] + pred) & 0xff;
    }
  }
  return { width, height, px };
}

const alphaAt = (img, x, y) => img.px[(y * img.width + x) * 4 + 3];

function checkFrame(img) {
  const { width: w, height: h } = img;
  for (const [x, y] of [[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]]) {
    must(alphaAt(img, x, y) === 0, `corner (${x}, ${y}) has alpha ${alphaAt(img, x, y)}, expected 0`);
  }
  // The band above the frame's top edge is clear all the way across.
  for (let x = 0; x < w; x += 8) {
    must(alphaAt(img, x, 4) === 0, `point (${x}, 4) above the top edge has alpha ${alphaAt(img, x, 4)}, expected 0`);
  }
  const cx = w >> 1, cy = h >> 1;
  must(alphaAt(img, cx, cy) === 255, `centre has alpha ${alphaAt(img, cx, cy)}, expected 255`);
  let clear = 0, partial = 0;
  for (let i = 3; i < img.px.length; i += 4) {
    if (img.px[i] === 0) clear++;
    else if (img.px[i] !== 255) partial++;
  }
  const share = clear / (w * h);
  must(share > 0.03 && share < 0.1, `${(share * 100).toFixed(1)}% of the frame is transparent, expected about 6%`);
  must(partial / (w * h) < 0.01, 'too many half-transparent pixels: only the outline may be soft');
  // Light status text is drawn on the middle of the frame: keep it dark.
  let sum = 0, n = 0;
  for (let y = Math.floor(h * 0.3); y < h * 0.85; y += 2) {
    for (let x = Math.floor(w * 0.2); x < w * 0.8; x += 2) {
      const p = (y * w + x) * 4;
      sum += 0.2126 * img.px[p] + 0.7152 * img.px[p + 1] + 0.0722 * img.px[p + 2];
      n++;
    }
  }
  const lum = sum / n / 255;
  must(lum < 0.25, `the frame's interior is too light for light text (mean luminance ${lum.toFixed(2)})`);
}

function checkClearCorners(img) {
  const { width: w, height: h } = img;
  for (const [x, y] of [[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]]) {
    must(alphaAt(img, x, y) === 0, `corner (${x}, ${y}) has alpha ${alphaAt(img, x, y)}, expected a transparent background`);
  }
  must(alphaAt(img, w >> 1, h >> 1) > 0, 'nothing is drawn in the middle');
}

function checkIco(buf) {
  must(buf.length >= 6 && buf.readUInt16LE(0) === 0 && buf.readUInt16LE(2) === 1, 'not an icon file');
  const count = buf.readUInt16LE(4);
  must(buf.length >= 6 + count * 16, 'icon directory runs past the end of the file');
  const entries = new Map();
  for (let i = 0; i < count; i++) {
    const d = 6 + i * 16;
    const size = buf[d] || 256;
    must((buf[d + 1] || 256) === size, `entry ${i} is not square`);
    const bpp = buf.readUInt16LE(d + 6);
    const len = buf.readUInt32LE(d + 8);
    const offset = buf.readUInt32LE(d + 12);
    must(bpp === 32, `${size}x${size} entry has ${bpp} bits per pixel, expected 32`);
    must(offset + len <= buf.length, `${size}x${size} entry runs past the end of the file`);
    must(!entries.has(size), `${size}x${size} listed twice`);
    entries.set(size, buf.subarray(offset, offset + len));
  }
  const listed = [...entries.keys()].sort((a, b) => a - b);
  must(listed.join() === ICON_SIZES.join(), `icon sizes ${listed.join(', ')}, expected ${ICON_SIZES.join(', ')}`);
  for (const [size, data] of entries) {
    if (size === 256) {
      must(data.subarray(0, 8).equals(PNG_SIG), '256x256 entry is not a PNG');
      readPng(data, [256, 256]);
      continue;
    }
    must(data.length >= 40 && data.readUInt32LE(0) === 40, `${size}x${size} entry is not a BMP DIB`);
    const width = data.readInt32LE(4);
    const height = data.readInt32LE(8);
    const bpp = data.readUInt16LE(14);
    const compression = data.readUInt32LE(16);
    must(width === size && height === 2 * size, `${size}x${size} DIB is ${width}x${height}, expected ${size}x${2 * size}`);
    must(bpp === 32 && compression === 0, `${size}x${size} DIB is ${bpp} bpp, compression ${compression}`);
    const maskStride = Math.ceil(size / 32) * 4;
    const expected = 40 + size * size * 4 + size * maskStride;
    must(data.length === expected, `${size}x${size} DIB is ${data.length} bytes, expected ${expected}`);
    // The emblem must actually cover part of the image.
    let opaque = 0;
    for (let i = 40 + 3; i < 40 + size * size * 4; i += 4) if (data[i] === 255) opaque++;
    must(opaque > size * size * 0.3, `${size}x${size} image is mostly transparent`);
  }
}

let passed = 0, failed = 0;
function run(name, fn) {
  try {
    fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e instanceof CheckError ? e.message : e.stack}`);
  }
}

for (const [name, size] of Object.entries(PNGS)) {
  run(name, () => {
    const img = readPng(readFileSync(join(assets, name)), size);
    if (name === 'window_jiazaigengxing.png') checkFrame(img);
    if (['logo.png', 'btn_close.png', 'btn_minimize.png'].includes(name)) checkClearCorners(img);
  });
}
run('favicon.ico', () => checkIco(readFileSync(join(root, 'icons', 'favicon.ico'))));

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
