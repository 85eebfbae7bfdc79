import { describe, expect, it } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { watch } from 'vue';
import { createLauncher, rejectionText, resultError } from '../../src/launcherFlow.js';
import { createFakeBridge } from './fakeBridge.js';

describe('rejectionText', () => {
  it.each([
    ['plain text from the bridge', 'unknown command: foo', '更新失败'],
    ['an Error', new Error('磁盘已满'), '磁盘已满'],
    ['an Error without a message', new Error(''), '更新失败'],
    ['an object with a text message', { message: 'x' }, 'x'],
    ['an object with a numeric message', { message: 7 }, '更新失败'],
    ['a String object', new String('boxed'), '更新失败'],
    ['null', null, '更新失败'],
    ['undefined', undefined, '更新失败'],
  ])('for %s', (_name, reason, expected) => {
    expect(rejectionText(reason, '更新失败')).toBe(expected);
  });
});

describe('resultError', () => {
  it.each([
    [{ success: false, error: '请求失败: x' }, '请求失败: x'],
    [{ success: false, error: null }, '下载失败'],
    [{ success: false, error: '' }, '下载失败'],
    [{ success: false }, '下载失败'],
    [null, '下载失败'],
  ])('for %j', (result, expected) => {
    expect(resultError(result, '下载失败')).toBe(expected);
  });
});

describe('createLauncher', () => {
  async function run(record) {
    const bridge = createFakeBridge();
    const launcher = createLauncher(bridge.module);
    const statuses = [];
    watch(() => launcher.state.statusText, (text) => statuses.push(text), { flush: 'sync' });
    launcher.mount();
    await flushPromises();
    bridge.pending('download-progress').resolve();
    await flushPromises();
    bridge.pending('update-status').resolve();
    await flushPromises();
    bridge.pending('check_version').resolve(record);
    await flushPromises();
    return { bridge, launcher, statuses };
  }

  it('announces the server version exactly as received before the process check', async () => {
    const version = ' 2.0 beta ';
    const { launcher, statuses } = await run({ success: true, error: null, need_update: true, server_version: version, download_url: 'u' });
    expect(statuses).toEqual(['正在检查版本更新...', `发现新版本:  2.0 beta `, '正在检查游戏进程...']);
    expect(launcher.state).toMatchObject({ isBusy: true, isUpdating: true, canLaunch: false, errorMessage: null });
  });

  it('starts with the documented state', () => {
    const { state } = createLauncher(createFakeBridge().module);
    expect({ ...state }).toEqual({
      statusText: '正在检查版本...',
      progress: 0,
      isBusy: true,
      isUpdating: false,
      canLaunch: false,
      errorMessage: null,
    });
  });

  it.each([
    ['a record without success', { need_update: false }],
    ['no record at all', null],
  ])('treats %s from the check as a failure', async (_name, record) => {
    const { launcher } = await run(record);
    expect(launcher.state).toMatchObject({ errorMessage: '检查版本失败', canLaunch: false, isBusy: false });
  });

  it('applies events whatever routine runs', async () => {
    const { bridge, launcher } = await run({ success: true, error: null, need_update: false });
    bridge.emit('download-progress', 64);
    bridge.emit('update-status', '正在解压文件...');
    expect(launcher.state).toMatchObject({ progress: 64, statusText: '正在解压文件...', canLaunch: true });
  });

  it('leaves canLaunch and isUpdating alone when a check starts', async () => {
    const { bridge, launcher } = await run({ success: true, error: null, need_update: true, server_version: '2', download_url: 'u' });
    bridge.pending('check_game_process').resolve({ is_running: true });
    await flushPromises();
    launcher.state.canLaunch = true;
    launcher.state.progress = 30;
    launcher.checkForUpdates();
    expect(launcher.state).toMatchObject({
      isBusy: true,
      isUpdating: true,
      canLaunch: true,
      progress: 0,
      errorMessage: null,
      statusText: '正在检查版本更新...',
    });
  });
});
