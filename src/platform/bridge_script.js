// Injected into the top frame of every page of the app's own scheme before
// its scripts run. It gives the page `window.__quibbet`: invoke, listen and
// Channel. The shell puts its window's frame key in place of the marker
// below: every message carries it, and frames inside the page, which can
// reach the message handler but not this closure, are refused for want of it.
(() => {
  'use strict';
  const FRAME_KEY = '__QUIBBET_FRAME_KEY__';
  if (window.__quibbet || location.protocol !== 'quibbet:') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quibbet;
  if (!port) return;

  const CHANNEL_KEY = '__quibbetChannel';
  const channels = new Map();
  let nextChannelId = 1;

  class Channel {
    constructor() {
      this.id = nextChannelId++;
      this.onmessage = null;
      this.next = 0;
      this.early = new Map();
      channels.set(this.id, this);
    }
    toJSON() {
      return { [CHANNEL_KEY]: this.id };
    }
    deliver(index, message) {
      this.early.set(index, message);
      while (this.early.has(this.next)) {
        const m = this.early.get(this.next);
        this.early.delete(this.next);
        this.next += 1;
        if (typeof this.onmessage === 'function') {
          try {
            this.onmessage(m);
          } catch (e) {
            console.error(e);
          }
        }
      }
    }
  }

  // A text argument at least this long crosses beside the JSON instead of
  // inside it: escaping it into the JSON and parsing it back out again would
  // cost the page and the shell time for every character.
  const LARGE_TEXT = 1 << 16;

  // The arguments without their large texts, and those texts by argument name.
  // A text with a lone surrogate stays in the JSON (it has no UTF-8 form).
  function takeLargeTexts(args) {
    let rest = args;
    let texts = null;
    if (args === null || typeof args !== 'object' || Array.isArray(args)) return { rest, texts };
    for (const key of Object.keys(args)) {
      const value = args[key];
      if (key === '__proto__' || typeof value !== 'string' || value.length < LARGE_TEXT) continue;
      if (!value.isWellFormed()) continue;
      if (texts === null) {
        rest = { ...args };
        texts = {};
      }
      delete rest[key];
      texts[key] = value;
    }
    return { rest, texts };
  }

  function invoke(name, args) {
    let message;
    try {
      const { rest, texts } = takeLargeTexts(args === undefined ? {} : args);
      const text = JSON.stringify({ name: String(name), args: rest, key: FRAME_KEY });
      message = texts === null ? text : { message: text, texts };
    } catch (e) {
      return Promise.reject(String(e));
    }
    return port.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if ('ok' in answer) return answer.ok;
      throw answer.err;
    });
  }

  const listeners = new Map();
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const entry of Array.from(set)) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return set.size;
  }

  Object.defineProperty(window, '__quibbet', {
    value: Object.freeze({
      invoke,
      listen,
      Channel,
      // Called by the shell.
      __emit: emit,
      __channel(id, index, message) {
        const channel = channels.get(id);
        if (channel) channel.deliver(index, message);
      },
      // A close request: true when the page handles it itself.
      __closeRequested() {
        return emit('close-requested', null) > 0;
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
