import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createFakeBridge } from './fakeBridge.js';

const fake = vi.hoisted(() => ({ bridge: null }));
vi.mock('../../src/bridge.js', () => ({
  invoke: (...args) => fake.bridge.module.invoke(...args),
  listen: (...args) => fake.bridge.module.listen(...args),
  minimizeWindow: () => fake.bridge.module.minimizeWindow(),
  closeWindow: () => fake.bridge.module.closeWindow(),
  startDragging: () => fake.bridge.module.startDragging(),
}));

import App from '../../src/App.vue';
import Launcher from '../../src/components/Launcher.vue';

const CURRENT = {
  success: true,
  error: null,
  need_update: false,
  local_version: '1.0.0',
  server_version: '1.0.0',
  download_url: 'http://127.0.0.1:9/game-1.0.0.zip',
};
const NEWER = {
  success: true,
  error: null,
  need_update: true,
  local_version: '1.0.0',
  server_version: '1.1.0',
  download_url: 'http://127.0.0.1:9/game-1.1.0.zip',
  sha256: '3f'.repeat(32),
  signature: 'c2lnbmVkIGJ5IHRoZSBwdWJsaXNoZXI=',
};
const FIRST_RUN = { ...NEWER, local_version: null };
const NOT_RUNNING = { is_running: false };
const RUNNING = { is_running: true };
const DONE = { success: true, error: null };
const LAUNCHED = { success: true, error: null };

const WAITING = { launch: 'disabled', launchLabel: '等待中...', launchAlt: '等待中' };
const READY = { launch: 'enabled', launchLabel: '启动游戏', launchAlt: '启动游戏' };
const GAME_RUNNING_TEXT = '检测到游戏正在运行，请先关闭游戏后再进行更新';

let bridge;
let wrapper;

beforeEach(() => {
  bridge = fake.bridge = createFakeBridge();
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  vi.useRealTimers();
});

const settle = () => flushPromises();

async function mountLauncher() {
  wrapper = mount(Launcher, { attachTo: document.body });
  await settle();
}

async function answer(name, value) {
  bridge.pending(name).resolve(value);
  await settle();
}

async function refuse(name, reason) {
  bridge.pending(name).reject(reason);
  await settle();
}

async function subscribe() {
  await answer('download-progress');
  await answer('update-status');
}

// Mounted, subscribed, and the first check answered with `record`.
async function startWith(record) {
  await mountLauncher();
  await subscribe();
  await answer('check_version', record);
}

// Mounted and run through a complete update.
async function startUpdated() {
  await startWith(NEWER);
  await answer('check_game_process', NOT_RUNNING);
  await answer('download_update', DONE);
}

async function click(selector) {
  await wrapper.find(selector).trigger('click');
  await settle();
}

async function emit(event, payload) {
  bridge.emit(event, payload);
  await settle();
}

function view() {
  const present = (selector) => wrapper.find(selector).exists();
  const state = (selector) => (wrapper.find(selector).element.disabled ? 'disabled' : 'enabled');
  return {
    status: wrapper.find('.status-text').text(),
    spinner: present('.spinner'),
    progress: present('.progress-container') ? wrapper.find('.progress-text').text() : null,
    error: present('.error-container') ? wrapper.find('.error-message').text() : null,
    retry: present('.retry-btn') ? state('.retry-btn') : null,
    launch: state('.launch-btn'),
    launchLabel: wrapper.find('.launch-btn .btn-label').text(),
    launchAlt: wrapper.find('.launch-btn .btn-img').attributes('alt'),
    refresh: state('.refresh-btn'),
  };
}

function expectView(expected) {
  expect(view()).toEqual({
    spinner: false,
    progress: null,
    error: null,
    retry: null,
    refresh: 'enabled',
    ...WAITING,
    ...expected,
  });
}

describe('start-up', () => {
  it('shows the initial state until both subscriptions are made, then checks', async () => {
    await mountLauncher();
    const busy = { status: '正在检查版本...', spinner: true, refresh: 'disabled' };
    expectView(busy);
    expect(bridge.names()).toEqual(['download-progress']);

    await answer('download-progress');
    expectView(busy);
    expect(bridge.names()).toEqual(['download-progress', 'update-status']);

    await answer('update-status');
    expect(bridge.names()).toEqual(['download-progress', 'update-status', 'check_version']);
    expect(bridge.module.invoke).toHaveBeenCalledWith('check_version');
    expectView({ status: '正在检查版本更新...', spinner: true, refresh: 'disabled' });
  });

  it('shows the current version and enables the launch', async () => {
    await startWith(CURRENT);
    expectView({ status: '已是最新版本', ...READY });
    expect(bridge.hasPending('check_game_process')).toBe(false);
  });

  it('shows a failed subscription and starts no check', async () => {
    await mountLauncher();
    await refuse('download-progress', 'event bus gone');
    expectView({ status: '正在检查版本...', error: '发生未知错误' });
    expect(bridge.names()).toEqual(['download-progress']);
  });

  it('ends both subscriptions on unmount', async () => {
    await mountLauncher();
    await subscribe();
    const handles = bridge.calls.filter((c) => c.kind === 'listen').map((c) => c.unlisten);
    wrapper.unmount();
    wrapper = null;
    for (const unlisten of handles) expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('mounts the launcher inside the app container', async () => {
    wrapper = mount(App, { attachTo: document.body });
    await settle();
    expect(wrapper.find('.app-container > .launcher-wrapper').exists()).toBe(true);
  });
});

describe('update', () => {
  it('runs the process check, the download with progress and the install', async () => {
    await startWith(NEWER);
    const busy = { spinner: true, refresh: 'disabled' };
    expectView({ status: '正在检查游戏进程...', ...busy });
    expect(bridge.module.invoke).toHaveBeenLastCalledWith('check_game_process');

    await answer('check_game_process', NOT_RUNNING);
    expectView({ status: '正在下载更新...', ...busy });
    // The hash and signature of the check go back untouched, for the native side to judge.
    expect(bridge.module.invoke).toHaveBeenLastCalledWith('download_update', {
      url: NEWER.download_url,
      version: NEWER.server_version,
      sha256: NEWER.sha256,
      signature: NEWER.signature,
    });

    await emit('download-progress', 37);
    expectView({ status: '正在下载更新...', progress: '37%', ...busy });
    expect(wrapper.find('.progress-bar-fill').attributes('style')).toContain('width: 37%');

    await emit('download-progress', 100);
    await emit('update-status', '正在解压文件...');
    expectView({ status: '正在解压文件...', ...busy });

    await answer('download_update', DONE);
    expectView({ status: '更新完成！', ...READY });
  });

  it('replaces the new-version text before anything else is drawn', async () => {
    await mountLauncher();
    await subscribe();
    const drawn = [];
    const observer = new MutationObserver(() => drawn.push(wrapper.find('.status-text').text()));
    observer.observe(wrapper.find('.status-text').element, { childList: true, characterData: true, subtree: true });
    await answer('check_version', NEWER);
    observer.disconnect();
    expect(drawn.at(-1)).toBe('正在检查游戏进程...');
    expect(drawn.some((t) => t.startsWith('发现新版本'))).toBe(false);
  });

  it.each([
    ['a plain-text check rejection', 'check', ['reject', 'unknown command'], '发生未知错误'],
    ['an Error check rejection', 'check', ['reject', new Error('请求失败: boom')], '请求失败: boom'],
    ['a check rejection with an empty message', 'check', ['reject', { message: '' }], '发生未知错误'],
    ['a check rejection with a non-text message', 'check', ['reject', { message: 42 }], '发生未知错误'],
    ['a failed check with its error', 'check', ['resolve', { ...CURRENT, success: false, error: '解析失败: x' }], '解析失败: x'],
    ['a failed check with a null error', 'check', ['resolve', { ...CURRENT, success: false, error: null }], '检查版本失败'],
    ['a failed check with an empty error', 'check', ['resolve', { ...CURRENT, success: false, error: '' }], '检查版本失败'],
    ['a running game', 'process', ['resolve', RUNNING], GAME_RUNNING_TEXT],
    ['a plain-text process rejection', 'process', ['reject', 'no such command'], '更新失败'],
    ['a plain-text download rejection', 'download', ['reject', 'could not record the version'], '更新失败'],
    ['an Error download rejection', 'download', ['reject', new Error('磁盘已满')], '磁盘已满'],
    ['a failed download with its error', 'download', ['resolve', { success: false, error: '下载失败: 404' }], '下载失败: 404'],
    ['a failed download with a null error', 'download', ['resolve', { success: false, error: null }], '下载失败'],
    ['a failed download with an empty error', 'download', ['resolve', { success: false, error: '' }], '下载失败'],
  ])('on the first run, %s leaves the launch disabled', async (_name, step, [how, value], error) => {
    await mountLauncher();
    await subscribe();
    const settleStep = (name) => (how === 'resolve' ? answer(name, value) : refuse(name, value));
    let status = '正在检查版本更新...';
    if (step === 'check') {
      await settleStep('check_version');
    } else {
      await answer('check_version', FIRST_RUN);
      status = '正在检查游戏进程...';
      if (step === 'process') {
        await settleStep('check_game_process');
      } else {
        await answer('check_game_process', NOT_RUNNING);
        status = '正在下载更新...';
        await settleStep('download_update');
      }
    }
    expectView({ status, error, retry: step === 'check' ? null : 'enabled', ...WAITING });
  });

  it.each([
    ['a failed check', async () => refuse('check_version', 'offline'), '发生未知错误', null],
    ['a running game', async () => {
      await answer('check_version', NEWER);
      await answer('check_game_process', RUNNING);
    }, GAME_RUNNING_TEXT, 'enabled'],
    ['a failed download', async () => {
      await answer('check_version', NEWER);
      await answer('check_game_process', NOT_RUNNING);
      await answer('download_update', { success: false, error: '解压失败: bad' });
    }, '解压失败: bad', 'enabled'],
  ])('after an earlier success, %s leaves the launch enabled', async (_name, fail, error, retry) => {
    await startUpdated();
    await click('.refresh-btn');
    await fail();
    expect(view()).toMatchObject({ error, retry, spinner: false, refresh: 'enabled', ...READY });
  });

  it('shows the running game with a retry button while the status stays on the process check', async () => {
    await startWith(NEWER);
    await answer('check_game_process', RUNNING);
    expectView({ status: '正在检查游戏进程...', error: GAME_RUNNING_TEXT, retry: 'enabled' });
    expect(bridge.hasPending('download_update')).toBe(false);
    const retry = wrapper.find('.retry-btn');
    expect(retry.text()).toBe('重试');
    expect(retry.attributes('style')).toMatch(/background-image: url\("?data:image\/png;base64,/);
  });

  it('retries with a new check that clears the error', async () => {
    await startWith(NEWER);
    await answer('check_game_process', RUNNING);
    await click('.retry-btn');
    expect(bridge.names().filter((n) => n === 'check_version')).toHaveLength(2);
    expectView({ status: '正在检查版本更新...', spinner: true, refresh: 'disabled' });
    await answer('check_version', NEWER);
    await answer('check_game_process', NOT_RUNNING);
    await answer('download_update', DONE);
    expectView({ status: '更新完成！', ...READY });
  });

  it('keeps the bar at its last value beside a download error until the next check', async () => {
    await startWith(NEWER);
    await answer('check_game_process', NOT_RUNNING);
    await emit('download-progress', 42);
    await answer('download_update', { success: false, error: '下载失败: connection reset' });
    expectView({ status: '正在下载更新...', progress: '42%', error: '下载失败: connection reset', retry: 'enabled' });
    await click('.refresh-btn');
    expect(view()).toMatchObject({ progress: null, error: null, status: '正在检查版本更新...' });
  });
});

describe('progress block', () => {
  it.each([
    [0, null],
    [1, '1%'],
    [50, '50%'],
    [99, '99%'],
    [100, null],
  ])('at %i%% shows %s', async (percent, text) => {
    await startWith(NEWER);
    await answer('check_game_process', NOT_RUNNING);
    await emit('download-progress', 12);
    await emit('download-progress', percent);
    expect(view().progress).toBe(text);
    if (text) {
      expect(wrapper.find('.progress-bar-fill').element.style.width).toBe(`${percent}%`);
      expect(wrapper.find('.progress-container > .progress-bar-wrapper > .progress-bar-track > .progress-bar-fill').exists()).toBe(true);
    }
  });
});

describe('launch', () => {
  it('starts the game and re-enables the launch after 1500 ms', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await startWith(CURRENT);
    await click('.launch-btn');
    expect(bridge.module.invoke).toHaveBeenLastCalledWith('launch_game');
    expectView({ status: '正在启动游戏...' });

    await answer('launch_game', LAUNCHED);
    expectView({ status: '游戏已启动' });
    vi.advanceTimersByTime(1499);
    await settle();
    expectView({ status: '游戏已启动' });
    vi.advanceTimersByTime(1);
    await settle();
    expectView({ status: '已是最新版本', ...READY });
  });

  it.each([
    ['a plain-text rejection', 'reject', 'cannot spawn', '启动失败'],
    ['an Error rejection', 'reject', new Error('启动游戏失败: denied'), '启动游戏失败: denied'],
    ['a failure with its error', 'resolve', { success: false, error: '游戏文件不存在' }, '游戏文件不存在'],
    ['a failure with a null error', 'resolve', { success: false, error: null }, '启动游戏失败'],
    ['a failure with an empty error', 'resolve', { success: false, error: '' }, '启动游戏失败'],
  ])('shows %s and enables the launch again', async (_name, how, value, error) => {
    await startWith(CURRENT);
    await click('.launch-btn');
    await (how === 'resolve' ? answer('launch_game', value) : refuse('launch_game', value));
    expectView({ status: '正在启动游戏...', error, ...READY });
  });

  it('keeps an earlier error when a later launch succeeds', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await startWith(CURRENT);
    await click('.launch-btn');
    await answer('launch_game', { success: false, error: '游戏文件不存在' });
    await click('.launch-btn');
    await answer('launch_game', LAUNCHED);
    expectView({ status: '游戏已启动', error: '游戏文件不存在' });
    vi.advanceTimersByTime(1500);
    await settle();
    expectView({ status: '已是最新版本', error: '游戏文件不存在', ...READY });
  });

  it('settles a launch while a check runs without enabling the launch', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await startWith(CURRENT);
    await click('.launch-btn');
    await answer('launch_game', LAUNCHED);
    await click('.refresh-btn');
    expectView({ status: '正在检查版本更新...', spinner: true, refresh: 'disabled' });

    vi.advanceTimersByTime(1500);
    await settle();
    expectView({ status: '已是最新版本', spinner: true, refresh: 'disabled' });
    expect(bridge.hasPending('check_version')).toBe(true);

    await answer('check_version', CURRENT);
    expectView({ status: '已是最新版本', ...READY });
  });

  it('leaves an update error in place when launching', async () => {
    await startUpdated();
    await click('.refresh-btn');
    await refuse('check_version', 'offline');
    await click('.launch-btn');
    expect(view()).toMatchObject({ status: '正在启动游戏...', error: '发生未知错误', ...WAITING });
  });
});

describe('window', () => {
  it.each([
    ['.minimize-btn', 'minimize', '最小化失败:'],
    ['.close-btn', 'close', '关闭窗口失败:'],
  ])('%s asks the shell and logs a refusal', async (selector, op, prefix) => {
    await startWith(CURRENT);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await click(selector);
    await answer(op);
    expect(log).not.toHaveBeenCalled();

    await click(selector);
    await refuse(op, 'window gone');
    expect(log).toHaveBeenCalledWith(prefix, 'window gone');
    expect(bridge.hasPending('start_dragging')).toBe(false);
    expect(view()).toMatchObject({ status: '已是最新版本', error: null });
  });

  const buttonParts = [
    '.minimize-btn',
    '.minimize-btn .window-btn-icon',
    '.close-btn',
    '.close-btn .window-btn-icon',
    '.launch-btn',
    '.launch-btn .btn-img',
    '.launch-btn .btn-label',
    '.refresh-btn',
    '.refresh-btn .btn-img',
    '.refresh-btn .btn-label',
    '.retry-btn',
  ];
  const dragAreas = [
    '.launcher-wrapper',
    '.window-frame',
    '.window-content',
    '.header-section',
    '.logo',
    '.status-text',
    '.content-section',
    '.error-message',
    '.error-container',
    '.footer-section',
  ];

  async function startWithError() {
    await startWith(NEWER);
    await answer('check_game_process', RUNNING);
  }

  it.each(buttonParts)('a press on %s starts no drag', async (selector) => {
    await startWithError();
    // Dispatched directly: test-utils' trigger() skips disabled buttons, and the
    // launch button is disabled in this state.
    const target = wrapper.find(selector).element;
    for (const button of [0, 1, 2]) {
      target.dispatchEvent(new MouseEvent('mousedown', { button, bubbles: true }));
    }
    await settle();
    expect(bridge.module.startDragging).not.toHaveBeenCalled();
  });

  it.each(dragAreas.flatMap((selector) => [0, 1, 2].map((button) => [selector, button])))(
    'a press on %s with button %i starts a drag',
    async (selector, button) => {
      await startWithError();
      await wrapper.find(selector).trigger('mousedown', { button });
      expect(bridge.module.startDragging).toHaveBeenCalledTimes(1);
      await answer('start_dragging');
    },
  );

  it('logs a refused drag', async () => {
    await startWith(CURRENT);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await wrapper.find('.logo').trigger('mousedown');
    const reason = new Error('no pointer');
    await refuse('start_dragging', reason);
    expect(log).toHaveBeenCalledWith('拖拽失败:', reason);
  });
});

describe('markup', () => {
  it('draws the element tree with its texts', async () => {
    await startWith(NEWER);
    await answer('check_game_process', NOT_RUNNING);
    await emit('download-progress', 5);
    const root = wrapper.find('.launcher-wrapper');
    const expectChildren = (selector, classes) =>
      expect([...root.element.querySelectorAll(`:scope ${selector} > *`)].map((e) => `${e.tagName.toLowerCase()}.${e.className}`)).toEqual(classes);
    expectChildren('', ['div.launcher-window']);
    expectChildren('> .launcher-window', ['img.window-frame', 'div.window-content']);
    expectChildren('.window-content', [
      'button.minimize-btn',
      'button.close-btn',
      'div.header-section',
      'div.content-section',
      'div.footer-section',
    ]);
    expectChildren('.minimize-btn', ['img.window-btn-icon']);
    expectChildren('.close-btn', ['img.window-btn-icon']);
    expectChildren('.header-section', ['img.logo']);
    expectChildren('.content-section', ['div.status-container', 'div.progress-container']);
    expectChildren('.status-container', ['div.status-text', 'div.spinner']);
    expectChildren('.progress-container', ['div.progress-bar-wrapper', 'div.progress-text']);
    expectChildren('.progress-bar-wrapper', ['div.progress-bar-track']);
    expectChildren('.progress-bar-track', ['div.progress-bar-fill']);
    expectChildren('.footer-section', ['button.launch-btn', 'button.refresh-btn']);
    expectChildren('.launch-btn', ['img.btn-img', 'span.btn-label']);
    expectChildren('.refresh-btn', ['img.btn-img', 'span.btn-label']);

    const attr = (selector, name) => wrapper.find(selector).attributes(name);
    expect(attr('.window-frame', 'alt')).toBe('');
    expect(attr('.minimize-btn', 'title')).toBe('最小化');
    expect(attr('.minimize-btn img', 'alt')).toBe('最小化');
    expect(attr('.minimize-btn img', 'src')).toMatch(/^data:image\/png;base64,/);
    expect(attr('.close-btn', 'title')).toBe('关闭');
    expect(attr('.close-btn img', 'alt')).toBe('关闭');
    expect(attr('.logo', 'alt')).toBe('Tovrane');
    expect(attr('.refresh-btn .btn-img', 'alt')).toBe('检查更新');
    expect(wrapper.find('.refresh-btn .btn-label').text()).toBe('检查更新');
    expect(wrapper.find('.progress-text').text()).toBe('5%');

    await answer('download_update', { success: false, error: null });
    expectChildren('.content-section', ['div.status-container', 'div.progress-container', 'div.error-container']);
    expectChildren('.error-container', ['div.error-message', 'button.retry-btn']);
  });
});
