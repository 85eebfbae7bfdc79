// Every image the page uses. The minimise icon and the retry background are
// small enough to travel inside the script as data URLs; the rest are files.
import windowFrame from './assets/window_jiazaigengxing.png';
import logo from './assets/logo.png';
import closeIcon from './assets/btn_close.png';
import launchButton from './assets/btn_jiazaigengxing1.png';
import refreshButton from './assets/btn_jiazaigengxing2.png';
import minimizeIcon from './assets/btn_minimize.png?inline';
import retryBackground from './assets/btn_retry.png?inline';

export const images = Object.freeze({
  windowFrame,
  logo,
  closeIcon,
  launchButton,
  refreshButton,
  minimizeIcon,
  retryBackground,
});
