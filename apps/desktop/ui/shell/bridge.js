// The page bridge: the global `__SHELL__` with `core.invoke(name, args)` and
// `event.listen(name, handler)`, the same for every transport. The shell
// injects this file before the page's own scripts, right after a small
// transport description in `globalThis.__SHELL_TRANSPORT__`:
//   {kind: "http", ipc: "<loopback IPC origin>", token: "<window token>"} or {kind: "webkit"}.
// Afterwards it freezes Object.prototype, so no page script can extend it.
(() => {
  'use strict';
  const transport = globalThis.__SHELL_TRANSPORT__ || {};
  try { delete globalThis.__SHELL_TRANSPORT__; } catch (_) { /* non-configurable: left as is */ }

  const handlers = new Map(); // subscription id -> handler

  function settle(answer) {
    if (answer && answer.ok === true) return answer.value;
    throw (answer && 'error' in answer) ? answer.error : 'The shell gave no answer.';
  }

  function invokeHttp(name, args) {
    return fetch(`${transport.ipc}/invoke/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Shell-Token': transport.token },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then((response) => response.json()).then(settle);
  }

  function invokeWebkit(name, args) {
    const channel = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.shell;
    if (!channel) return Promise.reject('The shell bridge is unavailable.');
    // The reply is JSON text: objects crossing the message boundary lose their key order.
    return channel.postMessage({ cmd: name, args: args === undefined ? {} : args })
      .then((reply) => settle(JSON.parse(reply)));
  }

  const invoke = transport.kind === 'webkit' ? invokeWebkit : invokeHttp;

  function deliver(message) {
    const handler = handlers.get(message.id);
    if (handler) handler({ event: message.event, id: message.id, payload: message.payload });
  }

  // One event stream per page (http transport): newline-delimited JSON, the
  // first line {"ready": true} once the shell delivers to this page.
  let stream = null;
  function ensureStream() {
    if (transport.kind === 'webkit' || stream) return stream || Promise.resolve();
    stream = new Promise((resolve, reject) => {
      fetch(`${transport.ipc}/events`, { method: 'POST', headers: { 'X-Shell-Token': transport.token } })
        .then(async (response) => {
          if (!response.ok || !response.body) {
            const reason = response.ok ? '' : await response.text().catch(() => '');
            throw reason || 'The shell refused the event stream.';
          }
          const reader = response.body.getReader();
          const decoder = new TextDecoder();
          let buffered = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffered += decoder.decode(value, { stream: true });
            let newline;
            while ((newline = buffered.indexOf('\n')) >= 0) {
              const line = buffered.slice(0, newline);
              buffered = buffered.slice(newline + 1);
              if (!line) continue;
              const message = JSON.parse(line);
              if (message.ready) resolve(); else deliver(message);
            }
          }
          stream = null;
        })
        .catch((error) => { stream = null; reject(String(error)); });
    });
    return stream;
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'A listener needs a handler function.';
    // The stream first: the shell drops a window's subscriptions when a new
    // stream replaces the one of a page that went away (a reload), so this
    // page subscribes only once its own stream is attached.
    await ensureStream();
    const id = await invoke('plugin:event|listen', { event });
    handlers.set(id, handler);
    return () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  if (transport.kind === 'webkit') {
    // The native side delivers events by calling this; it is not enumerable
    // and cannot be replaced.
    Object.defineProperty(globalThis, '__SHELL_DELIVER__', { value: deliver });
  }

  Object.defineProperty(globalThis, '__SHELL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
  Object.freeze(Object.prototype);
})();
