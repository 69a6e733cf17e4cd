// A stand-in for the object the native program injects as `window.__KIVO_NATIVE__`.
// It behaves like the real one (messages delivered before the page sets
// `onmessage` are kept and handed over in order) and records every posted call,
// so the page's own bridge module runs unchanged under test.
//
// The function is self-contained (no references to anything outside it) because
// the browser harness hands its source text to the page as an init script.
//
// options:
//   label      window label ("overlay", "toolbar", "action", "settings", …)
//   assetBase  base address of the asset protocol
//   replies    { [cmd]: Reply | Reply[] } answers to scripted commands; an array is
//              used in order, its last item for every later call
//   global     object to install on (default: globalThis)
//
// Reply:
//   { ok: true, value }          resolve
//   { ok: false, error }         reject with the value unchanged
//   { hold: true }               leave the call pending; answer it later with
//                                reply(id, …)
//   { stream: [m0, m1, …], order?: [i…], end?: true, channelArg?: "onEvent",
//     ok, value | error }        first send the messages through the call's
//                                channel argument (in `order` if given, e.g. to
//                                test reordering), then channel_end (unless end is
//                                false), then the reply
//
// Commands without a scripted reply resolve with null, except "shell:event.listen"
// (a fresh listener id) and "shell:app.version" ("0.1.0").
export function installKivoStub(options) {
  const opts = options || {};
  const target = opts.global || globalThis;
  const replies = Object.assign({}, opts.replies || {});
  const used = {};
  const calls = [];
  const held = new Map();
  const early = [];
  const listeners = [];
  let handler = null;
  let nextListener = 1;

  function deliver(message) {
    if (handler) handler(message);
    else early.push(message);
  }

  // Native pushes arrive as separate main-loop turns, never inside post().
  function later(fn) {
    setTimeout(fn, 0);
  }

  function scriptedReply(cmd) {
    const spec = replies[cmd];
    if (spec === undefined) return undefined;
    if (!Array.isArray(spec)) return spec;
    const n = used[cmd] || 0;
    used[cmd] = n + 1;
    return spec[Math.min(n, spec.length - 1)];
  }

  function findChannel(args, name) {
    if (!args || typeof args !== 'object') return null;
    const keys = name ? [name] : Object.keys(args);
    for (const key of keys) {
      const value = args[key];
      if (value && typeof value === 'object' && typeof value.__kivoChannel === 'number') {
        return value.__kivoChannel;
      }
    }
    return null;
  }

  function sendReply(id, spec) {
    if ('error' in spec || spec.ok === false) {
      deliver({ kind: 'reply', id, ok: false, error: spec.error });
    } else {
      deliver({ kind: 'reply', id, ok: true, value: spec.value === undefined ? null : spec.value });
    }
  }

  function answer(call) {
    let spec = scriptedReply(call.cmd);
    if (spec === undefined) {
      if (call.cmd === 'shell:event.listen') {
        const id = nextListener++;
        listeners.push({ id, event: call.args && call.args.event });
        spec = { ok: true, value: id };
      } else if (call.cmd === 'shell:event.unlisten') {
        const at = listeners.findIndex((l) => l.id === (call.args && call.args.listener));
        if (at >= 0) listeners.splice(at, 1);
        spec = { ok: true, value: null };
      } else if (call.cmd === 'shell:app.version') {
        spec = { ok: true, value: '0.1.0' };
      } else {
        spec = { ok: true, value: null };
      }
    }
    if (spec.hold) {
      held.set(call.id, call);
      return;
    }
    later(() => {
      if (spec.stream) {
        const channel = findChannel(call.args, spec.channelArg);
        const order = spec.order || spec.stream.map((_, i) => i);
        for (const index of order) {
          deliver({ kind: 'channel', channel, index, message: spec.stream[index] });
        }
        if (spec.end !== false) {
          deliver({ kind: 'channel_end', channel, count: spec.stream.length });
        }
      }
      sendReply(call.id, spec);
    });
  }

  const host = {
    label: opts.label === undefined ? 'settings' : opts.label,
    assetBase: opts.assetBase === undefined ? 'asset://localhost' : opts.assetBase,
    post(text) {
      const call = JSON.parse(text);
      calls.push(call);
      answer(call);
    },
    get onmessage() {
      return handler;
    },
    set onmessage(fn) {
      handler = fn;
      while (handler && early.length > 0) handler(early.shift());
    },
    deliver,
  };

  const control = {
    host,
    /** Every posted call {id, cmd, args}, in order; optionally only those of one command. */
    calls(cmd) {
      return calls.filter((c) => cmd === undefined || c.cmd === cmd);
    },
    clearCalls() {
      calls.length = 0;
    },
    /** Scripts the answers of a command from now on. */
    setReply(cmd, spec) {
      replies[cmd] = spec;
      used[cmd] = 0;
    },
    /** Ids of the calls left pending by { hold: true }. */
    heldIds(cmd) {
      return [...held.values()].filter((c) => cmd === undefined || c.cmd === cmd).map((c) => c.id);
    },
    /** Answers a held call: resolve(id, value) / reject(id, error). */
    resolve(id, value) {
      held.delete(id);
      deliver({ kind: 'reply', id, ok: true, value: value === undefined ? null : value });
    },
    reject(id, error) {
      held.delete(id);
      deliver({ kind: 'reply', id, ok: false, error });
    },
    /** Emits an event to the page, as the native side does to every listening view. */
    emit(event, payload) {
      deliver({ kind: 'event', event, payload: payload === undefined ? null : payload });
    },
    /** Listener registrations the page holds (removed by shell:event.unlisten). */
    listeners(event) {
      return listeners.filter((l) => event === undefined || l.event === event).map((l) => l.id);
    },
    channelMessage(channel, index, message) {
      deliver({ kind: 'channel', channel, index, message });
    },
    channelEnd(channel, count) {
      deliver({ kind: 'channel_end', channel, count });
    },
    /** The channel id passed in a call's arguments (by argument name, or the first found). */
    channelOf(call, name) {
      return findChannel(call && call.args, name);
    },
    deliver,
  };

  target.__KIVO_NATIVE__ = host;
  target.__KIVO_STUB__ = control;
  return control;
}
