// A stand-in for src/bridge.js whose every call stays pending until the test
// settles it, so a test can stop the page between any two steps.
import { vi } from 'vitest';

export function createFakeBridge() {
  const calls = [];
  const subscribers = new Map();

  function record(kind, name, args) {
    const call = { kind, name, args, settled: false };
    call.promise = new Promise((resolve, reject) => {
      call.resolve = (value) => {
        call.settled = true;
        resolve(value);
      };
      call.reject = (reason) => {
        call.settled = true;
        reject(reason);
      };
    });
    calls.push(call);
    return call;
  }

  const module = {
    invoke: vi.fn((...params) => record('invoke', params[0], params.slice(1)).promise),
    listen: vi.fn((event, handler) => {
      const call = record('listen', event, []);
      call.unlisten = vi.fn(() => subscribers.get(event)?.delete(handler));
      return call.promise.then(() => {
        if (!subscribers.has(event)) subscribers.set(event, new Set());
        subscribers.get(event).add(handler);
        return call.unlisten;
      });
    }),
    minimizeWindow: vi.fn(() => record('window', 'minimize', []).promise),
    closeWindow: vi.fn(() => record('window', 'close', []).promise),
    startDragging: vi.fn(() => record('window', 'start_dragging', []).promise),
  };

  return {
    module,
    calls,
    // The oldest unsettled call of that name; fails the test when there is none.
    pending(name) {
      const call = calls.find((c) => c.name === name && !c.settled);
      if (!call) throw new Error(`no pending call "${name}"; calls: ${calls.map((c) => c.name).join(', ')}`);
      return call;
    },
    hasPending(name) {
      return calls.some((c) => c.name === name && !c.settled);
    },
    names() {
      return calls.map((c) => c.name);
    },
    emit(event, payload) {
      for (const handler of [...(subscribers.get(event) ?? [])]) handler({ event, payload });
    },
  };
}
