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

  // A text argument at least this long is not escaped into the call's JSON
  // (that would cost the page and the shell time for every character): it
  // is sent before its call as it is, a piece at a time, each piece in a
  // task of its own so the page is never held for long, and the call names
  // it. Calls still reach the shell in the order they were made.
  const LARGE_TEXT = 1 << 16;
  const PIECE = 1 << 20;
  let nextTextId = 1;
  let sending = 0;
  let sent = Promise.resolve();

  function nextTask() {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }

  // A long text given as its parts in order: the shell receives them joined,
  // and the page never has to join them.
  class Text {
    constructor(parts) {
      this.parts = Array.from(parts, String);
    }
    toJSON() {
      return this.parts.join('');
    }
  }

  // The parts of a large text argument, or null for a value that goes into
  // the JSON. A part with a lone surrogate has no UTF-8 form on its own, so
  // its text goes into the JSON too (where the shell reads a lone one as
  // U+FFFD).
  function largeText(value) {
    let parts;
    if (typeof value === 'string') parts = [value];
    else if (value instanceof Text) parts = value.parts;
    else return null;
    let length = 0;
    for (const part of parts) length += part.length;
    if (length < LARGE_TEXT) return null;
    return parts.every((part) => part.isWellFormed()) ? parts : null;
  }

  // The arguments without their large texts, and those texts' parts by
  // argument name.
  function takeLargeTexts(args) {
    let rest = args;
    let texts = null;
    if (args === null || typeof args !== 'object' || Array.isArray(args)) return { rest, texts };
    for (const key of Object.keys(args)) {
      const parts = key === '__proto__' ? null : largeText(args[key]);
      if (parts === null) continue;
      if (texts === null) {
        rest = { ...args };
        texts = {};
      }
      delete rest[key];
      texts[key] = parts;
    }
    return { rest, texts };
  }

  async function sendText(parts) {
    const id = nextTextId++;
    let index = 0;
    for (const part of parts) {
      for (let start = 0; start < part.length; index++) {
        let end = Math.min(start + PIECE, part.length);
        // Never between the halves of a surrogate pair.
        const last = part.charCodeAt(end - 1);
        if (end < part.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
        // The first piece too: the call's own task has just checked the whole text.
        await nextTask();
        const piece = start === 0 && end === part.length ? part : part.slice(start, end);
        port.postMessage({ key: FRAME_KEY, text: id, index, piece }).catch(() => {});
        start = end;
      }
    }
    return { id, pieces: index };
  }

  function answer(reply) {
    return reply.then((text) => {
      // JSON text, or (for a long text) an answer object the shell built.
      const parsed = typeof text === 'string' ? JSON.parse(text) : text;
      if ('ok' in parsed) return parsed.ok;
      throw parsed.err;
    });
  }

  function invoke(name, args) {
    let message, texts;
    try {
      const taken = takeLargeTexts(args === undefined ? {} : args);
      texts = taken.texts;
      message = JSON.stringify({ name: String(name), args: taken.rest, key: FRAME_KEY });
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (texts === null && sending === 0) return answer(port.postMessage(message));
    sending += 1;
    const posted = sent.then(async () => {
      if (texts !== null) {
        const refs = {};
        for (const key of Object.keys(texts)) refs[key] = await sendText(texts[key]);
        message = message.slice(0, -1) + ',"texts":' + JSON.stringify(refs) + '}';
      }
      return { reply: port.postMessage(message) };
    });
    sent = posted.then(
      () => (sending -= 1),
      () => (sending -= 1),
    );
    return posted.then(
      ({ reply }) => answer(reply),
      (e) => Promise.reject(String(e)),
    );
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
      Text,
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
