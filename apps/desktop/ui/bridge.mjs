// The bridge client: the shell's invoke and listen, when the page runs inside
// the application, and the handle bookkeeping every call goes through.

const SHELL = globalThis.__SHELL__;
const bridgeInvoke = SHELL && SHELL.core && typeof SHELL.core.invoke === 'function' ? SHELL.core.invoke : null;
export const listen = SHELL && SHELL.event && typeof SHELL.event.listen === 'function' ? SHELL.event.listen : null;
export const hasBridge = Boolean(bridgeInvoke && listen);

// The library hands out single-use handles, and these calls void every handle
// it handed out before, the open meeting's included; so does any library
// command it refuses. The open meeting then reads its handles again before
// the next one is used (renewSelectedHandles).
const HANDLE_VOIDING = new Set(['library_snapshot', 'preview_library_search', 'preview_library_open_search_result',
  'library_open_note']);

function voidsHandles(name, failed) {
  return HANDLE_VOIDING.has(name) || (failed && (name.startsWith('library_') || name.startsWith('preview_library_')));
}

// The page's invoke, which marks what a call voided in `state`; null without a bridge.
export function createInvoke(state) {
  return bridgeInvoke ? async (name, args) => {
    let failed = true;
    try {
      const reply = await bridgeInvoke(name, args);
      failed = false;
      return reply;
    } finally {
      if (voidsHandles(name, failed)) {
        if (state.selected) state.selected.handlesVoided = true;
        // Results shown before this call hold handles it voided: a click on one searches again first.
        const results = state.transcriptSearchResults;
        if (results && name !== 'preview_library_search') results.handlesVoided = true;
      }
    }
  } : null;
}
