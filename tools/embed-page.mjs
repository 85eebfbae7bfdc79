// Compiles the built page into a C++ table: path key -> Brotli-compressed bytes.
// usage: node embed-page.mjs <dist dir> <output .cpp>
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { join, relative, dirname, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: embed-page.mjs <dist dir> <output .cpp>');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const files = walk(dist).sort();
if (!files.some((f) => relative(dist, f) === 'index.html')) {
  console.error(`embed-page: ${dist} has no index.html`);
  process.exit(1);
}

let body = '';
let table = '';
files.forEach((file, i) => {
  const raw = readFileSync(file);
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  const key = '/' + relative(dist, file).split(sep).join('/');
  const bytes = [];
  for (let j = 0; j < packed.length; j += 24) bytes.push(Array.from(packed.subarray(j, j + 24)).join(','));
  body += `alignas(16) const unsigned char f${i}[] = {\n${bytes.join(',\n')}\n};\n`;
  table += `    {${JSON.stringify(key)}, f${i}, ${packed.length}, ${raw.length}},\n`;
});

const src = `// Generated from the built page; do not edit.
#include "shell/page_table.h"

namespace {
${body}
const qm::EmbeddedFile kFiles[] = {
${table}};
}  // namespace

namespace qm {
std::span<const EmbeddedFile> page_files() { return kFiles; }
}  // namespace qm
`;
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, src);
