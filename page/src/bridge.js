// The page's one way to the native side: command calls, named events and the
// three window operations. Messages go out through WebKit's script message
// handler; answers and events come back in ordered batches.

const pending = new Map();
const listeners = new Map();
let nextId = 1;

function post(message) {
  const handler = globalThis.webkit?.messageHandlers?.quillmere;
  if (!handler) {
    return Promise.reject(new Error('native bridge unavailable'));
  }
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify({ ...message, id }));
    } catch (err) {
      pending.delete(id);
      reject(err);
    }
  });
}

function deliver(batch) {
  for (const msg of batch) {
    if (msg.kind === 'event') {
      const set = listeners.get(msg.event);
      if (set) for (const fn of [...set]) fn({ event: msg.event, payload: msg.payload });
      continue;
    }
    const call = pending.get(msg.id);
    if (!call) continue;
    pending.delete(msg.id);
    if (msg.kind === 'resolve') call.resolve(msg.value);
    else call.reject(msg.error);
  }
}

// The native side calls this with an array of messages, in the order made.
Object.defineProperty(globalThis, '__quillmere_receive', {
  value: deliver,
  writable: false,
  configurable: false,
});

// Calls a native command; resolves with its result record, rejects with a text.
export function invoke(cmd, args = {}) {
  return post({ kind: 'invoke', cmd, args });
}

// Subscribes to a named event; resolves with the function that ends it.
export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const entry = (e) => handler(e);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

export function minimizeWindow() {
  return post({ kind: 'window', op: 'minimize' });
}

export function closeWindow() {
  return post({ kind: 'window', op: 'close' });
}

export function startDragging() {
  return post({ kind: 'window', op: 'start_dragging' });
}
