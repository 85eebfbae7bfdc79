// State and routines of the launcher page. The native side only answers
// commands and pushes events; every decision about order, texts and which
// control is enabled is made here. `bridge` is the module in bridge.js (or a
// stand-in with the same functions).
import { reactive } from 'vue';

export const LAUNCH_SETTLE_MS = 1500;

export const TEXT = Object.freeze({
  initial: '正在检查版本...',
  checking: '正在检查版本更新...',
  newVersion: '发现新版本: ',
  current: '已是最新版本',
  checkingProcess: '正在检查游戏进程...',
  downloading: '正在下载更新...',
  updated: '更新完成！',
  launching: '正在启动游戏...',
  launched: '游戏已启动',
  gameRunning: '检测到游戏正在运行，请先关闭游戏后再进行更新',
  unknownError: '发生未知错误',
  checkFailed: '检查版本失败',
  downloadFailed: '下载失败',
  updateFailed: '更新失败',
  launchRejected: '启动失败',
  launchFailed: '启动游戏失败',
});

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '';
}

// The bridge rejects with plain text; only an error object's own message is
// shown, anything else gets the caller's fallback.
export function rejectionText(reason, fallback) {
  const message = reason !== null && typeof reason === 'object' ? reason.message : undefined;
  return nonEmptyText(message) ? message : fallback;
}

export function resultError(result, fallback) {
  return nonEmptyText(result?.error) ? result.error : fallback;
}

export function createLauncher(bridge) {
  const state = reactive({
    statusText: TEXT.initial,
    progress: 0,
    isBusy: true,
    isUpdating: false,
    canLaunch: false,
    errorMessage: null,
  });

  let unlistenProgress = null;
  let unlistenStatus = null;

  function fail(message) {
    state.errorMessage = message;
    state.isBusy = false;
  }

  async function mount() {
    try {
      unlistenProgress = await bridge.listen('download-progress', (event) => {
        state.progress = event.payload;
      });
      unlistenStatus = await bridge.listen('update-status', (event) => {
        state.statusText = event.payload;
      });
    } catch (reason) {
      // Without both subscriptions the check is not started; refresh stays
      // usable so the user can try anyway.
      fail(rejectionText(reason, TEXT.unknownError));
      return;
    }
    await checkForUpdates();
  }

  function unmount() {
    if (unlistenProgress) unlistenProgress();
    if (unlistenStatus) unlistenStatus();
  }

  async function checkForUpdates() {
    state.isBusy = true;
    state.statusText = TEXT.checking;
    state.errorMessage = null;
    state.progress = 0;

    let result;
    try {
      result = await bridge.invoke('check_version');
    } catch (reason) {
      fail(rejectionText(reason, TEXT.unknownError));
      return;
    }
    // A record without success true is a failure, never "up to date".
    if (result?.success !== true) {
      fail(resultError(result, TEXT.checkFailed));
      return;
    }
    if (result.need_update) {
      state.isUpdating = true;
      state.statusText = TEXT.newVersion + result.server_version;
      await performUpdate(result);
      return;
    }
    state.statusText = TEXT.current;
    state.canLaunch = true;
    state.isBusy = false;
  }

  async function performUpdate(check) {
    state.statusText = TEXT.checkingProcess;
    try {
      const processCheck = await bridge.invoke('check_game_process');
      if (processCheck?.is_running === true) {
        fail(TEXT.gameRunning);
        return;
      }
      state.statusText = TEXT.downloading;
      state.progress = 0;
      // The archive's hash and signature go back as the check gave them: the
      // native side judges them, the page never does.
      const download = await bridge.invoke('download_update', {
        url: check.download_url,
        version: check.server_version,
        sha256: check.sha256,
        signature: check.signature,
      });
      if (download?.success !== true) {
        fail(resultError(download, TEXT.downloadFailed));
        return;
      }
    } catch (reason) {
      fail(rejectionText(reason, TEXT.updateFailed));
      return;
    }
    state.statusText = TEXT.updated;
    state.progress = 100;
    state.canLaunch = true;
    state.isBusy = false;
    state.isUpdating = false;
  }

  async function startGame() {
    state.statusText = TEXT.launching;
    state.canLaunch = false;
    let result;
    try {
      result = await bridge.invoke('launch_game');
    } catch (reason) {
      state.errorMessage = rejectionText(reason, TEXT.launchRejected);
      state.canLaunch = true;
      return;
    }
    if (result?.success !== true) {
      state.errorMessage = resultError(result, TEXT.launchFailed);
      state.canLaunch = true;
      return;
    }
    state.statusText = TEXT.launched;
    // Not cancelled: a check started meanwhile still sees the launch settle.
    setTimeout(() => {
      state.canLaunch = true;
      state.statusText = TEXT.current;
    }, LAUNCH_SETTLE_MS);
  }

  async function minimizeWindow() {
    try {
      await bridge.minimizeWindow();
    } catch (reason) {
      console.error('最小化失败:', reason);
    }
  }

  async function closeWindow() {
    try {
      await bridge.closeWindow();
    } catch (reason) {
      console.error('关闭窗口失败:', reason);
    }
  }

  // Any press outside a button moves the window; presses on a button, its
  // image or its label belong to the button.
  async function beginWindowDrag(event) {
    const target = event?.target;
    if (typeof target?.closest === 'function' && target.closest('button')) return;
    try {
      await bridge.startDragging();
    } catch (reason) {
      console.error('拖拽失败:', reason);
    }
  }

  return {
    state,
    mount,
    unmount,
    checkForUpdates,
    performUpdate,
    startGame,
    minimizeWindow,
    closeWindow,
    beginWindowDrag,
  };
}
