// Layout check of the built page in a real Chromium at the window's 800 x 600.
//
// usage: node tests/layout/layout.mjs [built page dir]
//   The dir may also come from LAYOUT_DIST; without either the page is built
//   into a temporary folder first. Screenshots go to LAYOUT_SCREENSHOT_DIR
//   when it is set. CHROMIUM overrides /usr/bin/chromium.
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { PAGE_FILES } from '../../vite.config.js';

// A check that reports a newer version.
const NEWER = {
  success: true,
  error: null,
  need_update: true,
  local_version: null,
  server_version: '1.1.0',
  download_url: 'http://127.0.0.1:9/update.zip',
};

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const screenshotDir = process.env.LAYOUT_SCREENSHOT_DIR || null;
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const temps = [];

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`ok - ${name}`);
  } else {
    failed++;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`);
  }
}
const near = (actual, expected, tolerance = 0.5) => Math.abs(actual - expected) <= tolerance;
const fmt = (v) => JSON.stringify(v);

function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  temps.push(dir);
  return dir;
}

function listFiles(root, dir = root) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? listFiles(root, p) : [relative(root, p).split(sep).join('/')];
  });
}

async function builtPage() {
  const given = process.argv[2] || process.env.LAYOUT_DIST;
  if (given) {
    if (!existsSync(join(given, 'index.html'))) throw new Error(`no built page at ${resolve(given)}`);
    return resolve(given);
  }
  const outDir = join(tempDir('quillmere-layout-dist-'), 'dist');
  await build({
    root: pageDir,
    configFile: join(pageDir, 'vite.config.js'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Serves the built files the way the shell does: P, then P + ".html", then /index.html.
function serve(dist) {
  const files = new Map(listFiles(dist).map((f) => ['/' + f, join(dist, f)]));
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const key = [path, `${path}.html`, '/index.html'].find((k) => files.has(k));
    const file = files.get(key);
    res.writeHead(200, { 'content-type': TYPES[key.slice(key.lastIndexOf('.'))] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// Stands in for the native side: records every message and answers only when
// told to, through the same entry point the shell uses.
function fakeNative() {
  window.__fake = { messages: [] };
  window.webkit = {
    messageHandlers: {
      quillmere: {
        postMessage(text) {
          window.__fake.messages.push({ ...JSON.parse(text), answered: false });
        },
      },
    },
  };
}

async function main() {
  const dist = await builtPage();
  const files = listFiles(dist).sort();
  check('the built page is exactly the embedded file set', fmt(files) === fmt(PAGE_FILES), `got ${fmt(files)}`);

  const server = await serve(dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await chromium.launchPersistentContext(tempDir('quillmere-layout-profile-'), {
    executablePath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 800, height: 600 },
  });
  try {
    await run(context, origin);
  } finally {
    await context.close();
    server.close();
  }
}

async function run(context, origin) {
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.addInitScript(fakeNative);
  await page.goto(`${origin}/`);

  const pendingCall = (name) =>
    page.waitForFunction(
      (n) => window.__fake.messages.some((m) => !m.answered && (m.cmd === n || m.op === n)),
      name,
      { timeout: 10000 },
    );
  const answer = async (name, value) => {
    await pendingCall(name);
    await page.evaluate(
      ([n, v]) => {
        const m = window.__fake.messages.find((x) => !x.answered && (x.cmd === n || x.op === n));
        m.answered = true;
        window.__quillmere_receive([{ kind: 'resolve', id: m.id, value: v }]);
      },
      [name, value],
    );
  };
  const emit = (event, payload) =>
    page.evaluate(([e, p]) => window.__quillmere_receive([{ kind: 'event', event: e, payload: p }]), [event, payload]);
  const rect = (selector) =>
    page.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
  const style = (selector, prop) => page.$eval(selector, (el, p) => getComputedStyle(el)[p], prop);
  const text = (selector) => page.$eval(selector, (el) => el.textContent);
  const naturalSize = (selector) => page.$eval(selector, (el) => [el.naturalWidth, el.naturalHeight]);
  const imageSize = (url) =>
    page.evaluate(
      (u) =>
        new Promise((ok, fail) => {
          const img = new Image();
          img.onload = () => ok([img.naturalWidth, img.naturalHeight]);
          img.onerror = () => fail(new Error(`cannot load ${u.slice(0, 40)}`));
          img.src = u;
        }),
      url,
    );
  const shot = async (name) => {
    if (!screenshotDir) return;
    mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
  };
  const dragRequests = () => page.evaluate(() => window.__fake.messages.filter((m) => m.op === 'start_dragging').length);
  const pressAt = async (x, y, button = 'left') => {
    await page.mouse.move(x, y);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  };
  const centre = (r) => [r.x + r.width / 2, r.y + r.height / 2];

  // Checking: everything busy, the first call waits for its answer.
  await pendingCall('check_version');
  await page.waitForFunction(() => [...document.images].every((img) => img.complete));
  check('the page shows the check under way', (await text('.status-text')) === '正在检查版本更新...', await text('.status-text'));

  const frame = await rect('.window-frame');
  check('the frame is stretched over the 800 x 600 window', fmt(frame) === fmt({ x: 0, y: 0, width: 800, height: 600 }), fmt(frame));

  for (const [selector, size] of [
    ['.window-frame', [1272, 879]],
    ['.logo', [500, 278]],
    ['.close-btn .window-btn-icon', [70, 70]],
    ['.minimize-btn .window-btn-icon', [53, 53]],
    ['.launch-btn .btn-img', [344, 111]],
    ['.refresh-btn .btn-img', [286, 111]],
  ]) {
    const actual = await naturalSize(selector);
    check(`${selector} image is ${size.join(' x ')}`, fmt(actual) === fmt(size), fmt(actual));
  }
  const minimizeSrc = await page.$eval('.minimize-btn img', (el) => el.getAttribute('src'));
  check('the minimise icon is an inlined PNG', minimizeSrc.startsWith('data:image/png;base64,'), minimizeSrc.slice(0, 30));

  const logo = await rect('.logo');
  check('the logo is 520 px wide', near(logo.width, 520), fmt(logo));
  check('the logo is about 289 px high', near(logo.height, (520 * 278) / 500, 1), fmt(logo));
  check('the logo is centred', near(logo.x + logo.width / 2, 400, 1), fmt(logo));

  for (const selector of ['.launch-btn', '.refresh-btn']) {
    const r = await rect(selector);
    check(`${selector} is 200 x 64`, near(r.width, 200) && near(r.height, 64), fmt(r));
    const img = await rect(`${selector} .btn-img`);
    check(`${selector} image covers the button`, fmt(img) === fmt(r), fmt(img));
    check(`disabled ${selector} is drawn at opacity 0.7`, (await style(selector, 'opacity')) === '0.7', await style(selector, 'opacity'));
  }
  const minimize = await rect('.minimize-btn');
  const close = await rect('.close-btn');
  check('the minimise button is 36 x 36 at top 15, 103 from the right', fmt(minimize) === fmt({ x: 800 - 103 - 36, y: 15, width: 36, height: 36 }), fmt(minimize));
  check('the close button is 48 x 48 at top 5, 39 from the right', fmt(close) === fmt({ x: 800 - 39 - 48, y: 5, width: 48, height: 48 }), fmt(close));

  for (const selector of ['.window-frame', '.logo', '.status-text', '.btn-img']) {
    check(`${selector} ignores the pointer`, (await style(selector, 'pointerEvents')) === 'none', await style(selector, 'pointerEvents'));
  }
  const [lx, ly] = centre(logo);
  const underLogo = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, [lx, ly]);
  check('a press on the logo reaches the element beneath', underLogo === 'header-section', underLogo);

  const spinner = {
    duration: await style('.spinner', 'animationDuration'),
    timing: await style('.spinner', 'animationTimingFunction'),
    count: await style('.spinner', 'animationIterationCount'),
  };
  check('the spinner turns every 0.8 s, linear, forever', fmt(spinner) === fmt({ duration: '0.8s', timing: 'linear', count: 'infinite' }), fmt(spinner));
  const turning = await page.$eval('.spinner', async (el) => {
    const first = getComputedStyle(el).transform;
    await new Promise((ok) => setTimeout(ok, 150));
    return first !== getComputedStyle(el).transform && el.getAnimations().some((a) => a.playState === 'running');
  });
  check('the spinner is turning', turning);
  await shot('checking');

  // Update: a progress of 1 % still draws 4 % of the track.
  await answer('check_version', NEWER);
  await answer('check_game_process', { is_running: false });
  await pendingCall('download_update');
  await emit('download-progress', 1);
  await page.waitForSelector('.progress-bar-fill');
  await page.waitForTimeout(400);
  const track = await page.$eval('.progress-bar-track', (el) => el.clientWidth);
  const fill1 = (await rect('.progress-bar-fill')).width;
  check('a progress of 1% draws a fill 4% of the track', near(fill1, track * 0.04, 1), `fill ${fill1}, track ${track}`);
  check('the progress text reads 1%', (await text('.progress-text')) === '1%', await text('.progress-text'));
  const transition = ['transitionProperty', 'transitionDuration', 'transitionTimingFunction'];
  const fillTransition = await Promise.all(transition.map((p) => style('.progress-bar-fill', p)));
  check('the progress fill animates its width over 0.25 s, ease', fmt(fillTransition) === fmt(['width', '0.25s', 'ease']), fmt(fillTransition));
  await emit('download-progress', 50);
  await page.waitForTimeout(400);
  const fill50 = (await rect('.progress-bar-fill')).width;
  check('a progress of 50% fills half the track', near(fill50, track / 2, 1), `fill ${fill50}, track ${track}`);
  const bar = await rect('.progress-bar-track');
  check('the track is 420 px wide and 20 px high', near(bar.width, 420) && near(bar.height, 20), fmt(bar));
  await shot('downloading');

  // A failed download: error line beside the bar, retry button below it.
  await answer('download_update', { success: false, error: '下载失败: connection reset' });
  await page.waitForSelector('.error-message');
  check('the error line ignores the pointer', (await style('.error-message', 'pointerEvents')) === 'none');
  const errorRect = await rect('.error-message');
  const underError = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, centre(errorRect));
  check('a press on the error line reaches the element beneath', underError === 'error-container', underError);
  const retry = await rect('.retry-btn');
  check('the retry button is 110 x 30', near(retry.width, 110) && near(retry.height, 30), fmt(retry));
  const retryImage = await style('.retry-btn', 'backgroundImage');
  const retryUrl = retryImage.match(/^url\("(data:image\/png;base64,[^"]+)"\)$/)?.[1];
  check('the retry background is an inlined PNG', Boolean(retryUrl), retryImage.slice(0, 40));
  if (retryUrl) check('the retry background is 110 x 30', fmt(await imageSize(retryUrl)) === fmt([110, 30]));
  check('the bar stays at its last value beside the error', (await text('.progress-text')) === '50%');
  for (const selector of ['.launch-btn', '.refresh-btn']) {
    const r = await rect(selector);
    check(`${selector} stays inside the window`, r.y + r.height <= 600, fmt(r));
  }
  await shot('error');

  // Presses: outside buttons they start a drag, on a button never.
  const before = await dragRequests();
  await pressAt(...centre(logo));
  await pressAt(...centre(await rect('.status-text')), 'right');
  await pressAt(...centre(errorRect), 'middle');
  await pressAt(30, 300);
  const afterAreas = await dragRequests();
  check('presses on the logo, status, error and empty area each start a drag', afterAreas - before === 4, `${afterAreas - before} drags`);
  await page.mouse.move(...centre(await rect('.minimize-btn')));
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.move(...centre(await rect('.refresh-btn .btn-label')));
  await page.mouse.down();
  await page.mouse.move(400, 300);
  await page.mouse.up();
  check('presses on the buttons start no drag', (await dragRequests()) === afterAreas);
  await answer('minimize', null);

  // The retry button with the bar and the error both shown, the tallest
  // content there is: whole, inside the window, clear of the footer, every
  // corner of it takes presses, and a press on its centre starts a check.
  const retryIsReachable = async (label) => {
    const r = await rect('.retry-btn');
    const footer = await rect('.footer-section');
    const inset = [
      centre(r),
      [r.x + 1, r.y + 1],
      [r.x + r.width - 1, r.y + 1],
      [r.x + 1, r.y + r.height - 1],
      [r.x + r.width - 1, r.y + r.height - 1],
    ];
    const hits = await page.evaluate((pts) => pts.map(([x, y]) => document.elementFromPoint(x, y)?.className), inset);
    check(`${label}: every part of the retry button takes presses`, hits.every((h) => h === 'retry-btn'), fmt(hits));
    check(`${label}: the retry button is inside the window, above the footer`, r.y >= 0 && r.y + r.height <= footer.y, `${fmt(r)}, footer at ${footer.y}`);
    const drags = await dragRequests();
    const checks = await page.evaluate(() => window.__fake.messages.filter((m) => m.cmd === 'check_version').length);
    await pressAt(...centre(r));
    await pendingCall('check_version');
    const checksAfter = await page.evaluate(() => window.__fake.messages.filter((m) => m.cmd === 'check_version').length);
    check(`${label}: a press on the retry centre starts a check and no drag`, checksAfter === checks + 1 && (await dragRequests()) === drags, `${checksAfter - checks} checks, ${(await dragRequests()) - drags} drags`);
  };
  const failDownload = async (percent, error) => {
    await answer('check_version', NEWER);
    await answer('check_game_process', { is_running: false });
    await pendingCall('download_update');
    await emit('download-progress', percent);
    await answer('download_update', { success: false, error });
    await page.waitForSelector('.retry-btn');
  };
  await retryIsReachable('bar and a one-line error');
  await failDownload(73, '下载失败: error sending request for url (http://127.0.0.1:9/tovrane-update.zip): Connection refused (os error 111)');
  const errorLines = Math.round((await rect('.error-message')).height / 24);
  check('the long error takes two lines', errorLines === 2, `${errorLines} lines`);
  check('the bar stays beside the two-line error', (await text('.progress-text')) === '73%');
  await shot('error-two-lines');
  await retryIsReachable('bar and a two-line error');
  const longer = '下载失败: ' + 'error sending request for url (http://127.0.0.1:9/tovrane-update.zip) '.repeat(4);
  await failDownload(12, longer);
  check('the longest error takes four lines or more', (await rect('.error-message')).height >= 4 * 24);
  await retryIsReachable('bar and a four-line error');
  const logoBottom = (await rect('.logo')).y + (await rect('.logo')).height;
  await answer('check_version', { ...NEWER, success: false, error: '请求失败: x', need_update: false });
  await page.waitForSelector('.refresh-btn:not([disabled])');
  check('a failed check shows no bar', (await page.$('.progress-container')) === null);
  const status = await rect('.status-text');
  check('with the content fitting, the status line sits below the logo', status.y >= logoBottom, `${fmt(status)}, logo ends at ${logoBottom}`);

  // With the error alone the content fits its section; refresh works.
  await page.click('.refresh-btn');
  await answer('check_version', NEWER);
  await answer('check_game_process', { is_running: true });
  await page.waitForSelector('.retry-btn');
  const retryCentre = centre(await rect('.retry-btn'));
  const underRetry = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, retryCentre);
  check('with the game running the retry button takes presses', underRetry === 'retry-btn', underRetry);
  check('with the game running the status stays on the process check', (await text('.status-text')) === '正在检查游戏进程...');
  await shot('game-running');

  // Current after a retry: both footer buttons enabled and at full opacity.
  await page.mouse.click(...retryCentre);
  await answer('check_version', {
    success: true,
    error: null,
    need_update: false,
    local_version: '1.1.0',
    server_version: '1.1.0',
    download_url: 'http://127.0.0.1:9/update.zip',
  });
  await page.waitForSelector('.launch-btn:not([disabled])');
  check('the current version reads 已是最新版本', (await text('.status-text')) === '已是最新版本');
  check('the enabled launch button reads 启动游戏', (await text('.launch-btn .btn-label')) === '启动游戏');
  for (const selector of ['.launch-btn', '.refresh-btn']) {
    check(`enabled ${selector} is drawn at full opacity`, (await style(selector, 'opacity')) === '1');
  }
  await page.hover('.launch-btn');
  check('a hovered enabled button brightens its image', (await style('.launch-btn .btn-img', 'filter')) === 'brightness(1.1)');
  await page.mouse.move(5, 5);
  check('no spinner when idle', (await page.$('.spinner')) === null);
  await shot('ready');

  check('the page ran without script errors', pageErrors.length === 0, pageErrors.join('; '));
}

const watchdog = setTimeout(() => {
  console.error('layout: timed out after 120 s');
  process.exit(1);
}, 120000);

try {
  await main();
} catch (error) {
  failed++;
  console.log(`not ok - layout run aborted: ${error?.message ?? error}`);
  if (error?.stack) console.error(error.stack);
} finally {
  clearTimeout(watchdog);
  for (const dir of temps) rmSync(dir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
if (failed) {
  console.error('layout: some checks failed');
  process.exitCode = 1;
}
