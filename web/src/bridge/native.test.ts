import { describe, expect, it, vi } from 'vitest';
import { installKivoStub } from '../../test-support/stub-native.js';
import { Bridge, installDragRegions, kNoNativeHost } from './native';

function setup(options: Parameters<typeof installKivoStub>[0] = {}) {
  const stub = installKivoStub({ ...options, global: {} });
  return { stub, bridge: new Bridge(stub.host) };
}

describe('invoke', () => {
  it('posts one message per call with unique positive ids and an argument object', async () => {
    const { stub, bridge } = setup();
    await Promise.all([bridge.invoke('cancel_capture'), bridge.invoke('copy_text', { text: 'a' })]);
    expect(stub.calls()).toEqual([
      { id: 1, cmd: 'cancel_capture', args: {} },
      { id: 2, cmd: 'copy_text', args: { text: 'a' } },
    ]);
  });

  it.each([
    ['a string', '当前没有截图。'],
    ['an object', { message: '没有识别到文字。', kind: 'empty_response' }],
    ['an object with a null kind', { message: 'x', kind: null }],
    ['null', null],
  ])('rejects with %s unchanged', async (_name, error) => {
    const { bridge } = setup({ replies: { extract_text: { ok: false, error } } });
    await expect(bridge.invoke('extract_text', { requestId: 'r' })).rejects.toEqual(error);
  });

  it('resolves each call with its own reply whatever the order of the replies', async () => {
    const { stub, bridge } = setup({ replies: { get_auth_state: { hold: true } } });
    const first = bridge.invoke('get_auth_state');
    const second = bridge.invoke('get_auth_state');
    const [a, b] = stub.heldIds('get_auth_state');
    stub.resolve(b, 'second');
    stub.resolve(a, 'first');
    await expect(first).resolves.toBe('first');
    await expect(second).resolves.toBe('second');
  });

  it('ignores a second reply and replies to unknown calls', async () => {
    const { stub, bridge } = setup({ replies: { logout: { hold: true } } });
    const call = bridge.invoke('logout');
    const [id] = stub.heldIds();
    stub.resolve(999, 'stray');
    stub.resolve(id, 'answer');
    stub.reject(id, 'late failure');
    await expect(call).resolves.toBe('answer');
  });

  it('rejects with a plain text when the page runs outside the program', async () => {
    const bridge = new Bridge(undefined);
    await expect(bridge.invoke('cancel_capture')).rejects.toBe(kNoNativeHost);
    expect(bridge.label).toBe('');
  });

  it('rejects, and forgets the call, when posting throws', async () => {
    const { stub, bridge } = setup();
    stub.host.post = () => {
      throw new Error('post failed');
    };
    await expect(bridge.invoke('cancel_capture')).rejects.toBe('post failed');
  });
});

describe('channels', () => {
  function streamed(order: number[], count = 4, endFirst = false) {
    const { stub, bridge } = setup();
    const seen: unknown[] = [];
    const channel = bridge.channel((m) => seen.push(m));
    if (endFirst) stub.channelEnd(channel.id, count);
    for (const index of order) stub.channelMessage(channel.id, index, `m${index}`);
    return { stub, bridge, seen, channel };
  }

  it('travels as {"__kivoChannel": id} with ids unique per page', () => {
    const { bridge } = setup();
    const a = bridge.channel(() => {});
    const b = bridge.channel(() => {});
    expect(JSON.parse(JSON.stringify({ onEvent: a }))).toEqual({
      onEvent: { __kivoChannel: a.id },
    });
    expect(a.id).toBeGreaterThan(0);
    expect(b.id).not.toBe(a.id);
  });

  it.each([
    ['in order', [0, 1, 2, 3]],
    ['reversed', [3, 2, 1, 0]],
    ['shuffled', [2, 0, 3, 1]],
    ['with repeats', [1, 1, 0, 0, 2, 1, 3, 3]],
  ])('hands messages over once and in index order (%s)', (_name, order) => {
    const { seen } = streamed(order);
    expect(seen).toEqual(['m0', 'm1', 'm2', 'm3']);
  });

  it('holds back messages after a gap until the gap is filled', () => {
    const { stub, seen, channel } = streamed([0, 2, 3]);
    expect(seen).toEqual(['m0']);
    stub.channelMessage(channel.id, 1, 'm1');
    expect(seen).toEqual(['m0', 'm1', 'm2', 'm3']);
  });

  it('releases the channel only once every announced message has been handed over', () => {
    const { stub, bridge, seen, channel } = streamed([1, 0], 3, true);
    expect(seen).toEqual(['m0', 'm1']);
    expect(bridge.openChannelCount).toBe(1);
    stub.channelMessage(channel.id, 2, 'm2');
    expect(seen).toEqual(['m0', 'm1', 'm2']);
    expect(bridge.openChannelCount).toBe(0);
    stub.channelMessage(channel.id, 2, 'again');
    stub.channelMessage(channel.id, 3, 'after end');
    expect(seen).toEqual(['m0', 'm1', 'm2']);
  });

  it('releases at once when ended after its last message, or ended empty', () => {
    const { stub, bridge, channel } = streamed([0, 1]);
    stub.channelEnd(channel.id, 2);
    bridge.channel(() => {});
    stub.channelEnd(2, 0);
    expect(bridge.openChannelCount).toBe(0);
  });

  it('drops messages past the announced count', () => {
    const { stub, seen, channel } = streamed([5], 2, true);
    stub.channelMessage(channel.id, 0, 'm0');
    stub.channelMessage(channel.id, 1, 'm1');
    expect(seen).toEqual(['m0', 'm1']);
  });

  it('keeps delivering in order when a handler throws', async () => {
    const { stub, bridge } = setup();
    const seen: unknown[] = [];
    const errors: unknown[] = [];
    const spy = vi.spyOn(globalThis, 'queueMicrotask').mockImplementation((fn) => {
      try {
        fn();
      } catch (error) {
        errors.push(error);
      }
    });
    const channel = bridge.channel((m) => {
      seen.push(m);
      if (m === 'm0') throw new Error('handler failed');
    });
    stub.channelMessage(channel.id, 1, 'm1');
    stub.channelMessage(channel.id, 0, 'm0');
    spy.mockRestore();
    expect(seen).toEqual(['m0', 'm1']);
    expect(errors).toHaveLength(1);
  });

  it('releases the channels of a call that never reached the native side', async () => {
    const { stub, bridge } = setup();
    stub.host.post = () => {
      throw new Error('post failed');
    };
    bridge.channel(() => {}); // another call's channel, which stays
    const onEvent = bridge.channel(() => {});
    await expect(bridge.invoke('ask_ai', { request: {}, onEvent })).rejects.toBe('post failed');
    const outside = new Bridge(undefined);
    const orphan = outside.channel(() => {});
    await expect(outside.invoke('ask_ai', { onEvent: orphan })).rejects.toBe(kNoNativeHost);
    expect([bridge.openChannelCount, outside.openChannelCount]).toEqual([1, 0]);
  });

  it('streams a scripted call and resolves after its messages', async () => {
    const { bridge } = setup({
      replies: { ask_ai: { stream: ['a', 'b', 'c'], order: [2, 0, 1], ok: true, value: null } },
    });
    const seen: unknown[] = [];
    const onEvent = bridge.channel((m) => seen.push(m));
    await bridge.invoke('ask_ai', { request: {}, onEvent });
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(bridge.openChannelCount).toBe(0);
  });
});

describe('events', () => {
  it('registers with the native side and delivers to every listener of the event', async () => {
    const { stub, bridge } = setup();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const other: unknown[] = [];
    const stopA = await bridge.listen('kivo-rulo://toolbar-shown', (m) => a.push(m));
    await bridge.listen('kivo-rulo://toolbar-shown', (m) => b.push(m.payload));
    await bridge.listen('something-else', (m) => other.push(m));
    expect(stub.calls('shell:event.listen').map((c) => c.args)).toEqual([
      { event: 'kivo-rulo://toolbar-shown' },
      { event: 'kivo-rulo://toolbar-shown' },
      { event: 'something-else' },
    ]);
    stub.emit('kivo-rulo://toolbar-shown', { x: 1 });
    expect(a).toEqual([{ event: 'kivo-rulo://toolbar-shown', payload: { x: 1 } }]);
    expect(b).toEqual([{ x: 1 }]);
    expect(other).toEqual([]);

    stopA();
    stopA();
    stub.emit('kivo-rulo://toolbar-shown', 2);
    expect(a).toHaveLength(1);
    expect(b).toEqual([{ x: 1 }, 2]);
    expect(stub.calls('shell:event.unlisten').map((c) => c.args)).toEqual([
      { event: 'kivo-rulo://toolbar-shown', listener: 1 },
    ]);
  });

  it('rejects unchanged when the native side refuses the subscription, and delivers nothing', async () => {
    const { stub, bridge } = setup({
      replies: { 'shell:event.listen': { ok: false, error: 'not allowed' } },
    });
    const seen: unknown[] = [];
    await expect(bridge.listen('e', (m) => seen.push(m))).rejects.toBe('not allowed');
    stub.emit('e', 1);
    expect(seen).toEqual([]);
  });
});

describe('asset addresses', () => {
  it.each([
    [
      '/home/u/.cache/com.kivo.rulo/captures/capture-1.png',
      '%2Fhome%2Fu%2F.cache%2Fcom.kivo.rulo%2Fcaptures%2Fcapture-1.png',
    ],
    ['/tmp/截图 #1?.png', '%2Ftmp%2F%E6%88%AA%E5%9B%BE%20%231%3F.png'],
  ])('encodes the whole path %s after the base', (path, encoded) => {
    const { bridge } = setup({ assetBase: 'asset://localhost' });
    expect(bridge.toAssetUrl(path)).toBe(`asset://localhost/${encoded}`);
  });
});

describe('drag regions', () => {
  function page() {
    const { stub, bridge } = setup();
    document.body.innerHTML = `
      <header data-kivo-drag-region id="header">
        <div id="title"><span id="text">Kivo</span></div>
        <button id="close"><svg id="icon"></svg></button>
        <a id="link" href="#">x</a>
        <input id="field" />
      </header>
      <main id="outside"></main>`;
    const remove = installDragRegions(document, bridge);
    const press = (id: string, init: MouseEventInit = {}) =>
      document.getElementById(id)!.dispatchEvent(
        new MouseEvent('mousedown', {
          bubbles: true,
          cancelable: true,
          button: 0,
          detail: 1,
          ...init,
        }),
      );
    return { stub, remove, press };
  }

  it.each([
    ['the region itself', 'header', {}, ['shell:window.start_drag']],
    ['a plain descendant', 'text', {}, ['shell:window.start_drag']],
    ['a double press', 'title', { detail: 2 }, ['shell:window.toggle_maximize']],
    ['a button', 'close', {}, []],
    ['an icon inside a button', 'icon', {}, []],
    ['a link', 'link', {}, []],
    ['an input', 'field', {}, []],
    ['the secondary button', 'header', { button: 2 }, []],
    ['outside any region', 'outside', {}, []],
  ])('a press on %s', (_name, id, init, expected) => {
    const { stub, remove, press } = page();
    press(id, init);
    expect(stub.calls().map((c) => c.cmd)).toEqual(expected);
    expect(stub.calls().every((c) => JSON.stringify(c.args) === '{}')).toBe(true);
    remove();
    press(id, init);
    expect(stub.calls()).toHaveLength(expected.length);
  });
});
