// Takes the 16 x 16 image out of the .ico and writes it as RGBA pixels for the
// window icon. usage: node embed-icon.mjs <favicon.ico> <output .cpp>
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

const [ico, out] = process.argv.slice(2);
const buf = readFileSync(ico);
const fail = (msg) => {
  console.error(`embed-icon: ${ico}: ${msg}`);
  process.exit(1);
};
if (buf.length < 6 || buf.readUInt16LE(0) !== 0 || buf.readUInt16LE(2) !== 1) fail('not an icon file');
const count = buf.readUInt16LE(4);
let entry = null;
for (let i = 0; i < count; i++) {
  const d = 6 + i * 16;
  const w = buf[d] || 256;
  const h = buf[d + 1] || 256;
  if (w === 16 && h === 16) entry = { size: buf.readUInt32LE(d + 8), offset: buf.readUInt32LE(d + 12) };
}
if (!entry) fail('no 16 x 16 image');
const dib = buf.subarray(entry.offset, entry.offset + entry.size);
if (dib.readUInt32LE(0) !== 40) fail('the 16 x 16 image is not a BMP DIB');
const width = dib.readInt32LE(4);
const height = dib.readInt32LE(8) / 2;
const bpp = dib.readUInt16LE(14);
if (width !== 16 || height !== 16 || bpp !== 32) fail(`unexpected 16 x 16 image (${width}x${height}, ${bpp} bpp)`);
const rgba = [];
for (let y = 0; y < 16; y++) {
  const row = 40 + (15 - y) * 64; // rows are stored bottom-up
  for (let x = 0; x < 16; x++) {
    const p = row + x * 4;
    rgba.push(dib[p + 2], dib[p + 1], dib[p], dib[p + 3]);
  }
}
// The largest image, a PNG, for the desktop shortcut's icon.
let png = null;
for (let i = 0; i < count; i++) {
  const d = 6 + i * 16;
  if ((buf[d] || 256) !== 256) continue;
  const data = buf.subarray(buf.readUInt32LE(d + 12), buf.readUInt32LE(d + 12) + buf.readUInt32LE(d + 8));
  if (data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) png = data;
}
if (!png) fail('no 256 x 256 PNG image');
const src = `// Generated from icons/favicon.ico; do not edit.
#include <cstddef>

namespace qm {
extern const unsigned char kWindowIcon16[16 * 16 * 4] = {
${rgba.join(',')}
};
extern const unsigned char kAppIconPng[${png.length}] = {
${Array.from(png).join(',')}
};
extern const std::size_t kAppIconPngSize = ${png.length};
}  // namespace qm
`;
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, src);
