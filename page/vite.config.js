import { readFileSync } from 'node:fs';
import { basename, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The native side embeds exactly these files under exactly these names.
const SCRIPT = 'assets/index-BcRc3f7b.js';
const STYLESHEET = 'assets/index-CCN_9r5N.css';
const IMAGE_NAMES = {
  'window_jiazaigengxing.png': 'assets/window_jiazaigengxing-YUja_p6r.png',
  'bg_jiazaigengxing.png': 'assets/bg_jiazaigengxing-B3VxOemE.png',
  'logo.png': 'assets/logo-CtzZ6hwq.png',
  'btn_close.png': 'assets/btn_close-B0d_t1f1.png',
  'btn_jiazaigengxing1.png': 'assets/btn_jiazaigengxing1-DPzDbXVQ.png',
  'btn_jiazaigengxing2.png': 'assets/btn_jiazaigengxing2-JtKePRIb.png',
};
export const PAGE_FILES = ['index.html', SCRIPT, STYLESHEET, ...Object.values(IMAGE_NAMES)].sort();
// Images that travel inside the script as data URLs.
export const INLINED_IMAGES = ['btn_minimize.png', 'btn_retry.png'];

const BACKGROUND = fileURLToPath(new URL('./src/assets/bg_jiazaigengxing.png', import.meta.url));

function assetFileName(info) {
  const names = [...(info.names ?? []), ...(info.originalFileNames ?? []).map((f) => basename(f))];
  if (info.name) names.push(info.name);
  for (const name of names) {
    if (IMAGE_NAMES[name]) return IMAGE_NAMES[name];
    if (extname(name) === '.css') return STYLESHEET;
  }
  throw new Error(`page build: unexpected asset ${JSON.stringify(names)}`);
}

// The background image is shown by no element but ships with the page, so it
// is emitted here rather than through an unused import that would be dropped.
function emitBackground() {
  return {
    name: 'quillmere-emit-background',
    apply: 'build',
    buildStart() {
      this.addWatchFile(BACKGROUND);
      this.emitFile({
        type: 'asset',
        name: 'bg_jiazaigengxing.png',
        originalFileName: 'src/assets/bg_jiazaigengxing.png',
        source: readFileSync(BACKGROUND),
      });
    },
  };
}

// Fails the build when the output is not exactly the embedded file set.
function checkPageFiles() {
  return {
    name: 'quillmere-check-page-files',
    apply: 'build',
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const actual = Object.keys(bundle).sort();
        const missing = PAGE_FILES.filter((f) => !actual.includes(f));
        const extra = actual.filter((f) => !PAGE_FILES.includes(f));
        if (missing.length || extra.length) {
          this.error(
            `page output differs from the embedded file set: missing [${missing.join(', ')}], ` +
              `unexpected [${extra.join(', ')}]`,
          );
        }
        const script = bundle[SCRIPT];
        const inlined = script.code.match(/data:image\/png;base64,/g) ?? [];
        if (inlined.length !== INLINED_IMAGES.length) {
          this.error(`page script holds ${inlined.length} inlined PNG images, expected ${INLINED_IMAGES.length}`);
        }
      },
    },
  };
}

export default defineConfig({
  base: '/',
  publicDir: false,
  plugins: [vue(), emitBackground(), checkPageFiles()],
  build: {
    // Only the explicit ?inline imports become data URLs.
    assetsInlineLimit: () => false,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT,
        chunkFileNames: SCRIPT,
        assetFileNames: assetFileName,
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    restoreMocks: true,
  },
});
