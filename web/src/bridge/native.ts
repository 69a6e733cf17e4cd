// The page side of the bridge to the native program. The native side injects one
// object, `window.__KIVO_NATIVE__`, before any page script runs; this module is the
// only code that touches it. Browser tests replace that object and nothing else, so
// everything here runs for real under test.

/** A message the native side hands to the page. */
export type NativeMessage =
  | { kind: 'reply'; id: number; ok: true; value: unknown }
  | { kind: 'reply'; id: number; ok: false; error: unknown }
  | { kind: 'channel'; channel: number; index: number; message: unknown }
  | { kind: 'channel_end'; channel: number; count: number }
  | { kind: 'event'; event: string; payload: unknown };

/** The injected object. */
export interface KivoNativeHost {
  readonly label: string;
  readonly assetBase: string;
  post(text: string): void;
  onmessage: ((message: NativeMessage) => void) | null;
  deliver(message: NativeMessage): void;
}

declare global {
  interface Window {
    __KIVO_NATIVE__?: KivoNativeHost;
  }
}

/** The text a call fails with when the page runs outside the program. */
export const kNoNativeHost = 'native bridge unavailable';

export type ChannelHandler<T> = (message: T) => void;

export type UnlistenFn = () => void;

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

/** Reports a handler's exception without breaking the delivery order of the others. */
function reportLater(error: unknown): void {
  queueMicrotask(() => {
    throw error;
  });
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function isCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0;
}

/**
 * A per-call channel: the native side numbers its messages from 0, and they may
 * reach the page out of order. The handler sees each index once, in order.
 */
export class Channel<T = unknown> {
  readonly id: number;
  private readonly handler: ChannelHandler<T>;
  private readonly owner: Bridge;
  private next = 0;
  private readonly early = new Map<number, T>();
  private endCount: number | null = null;

  /** Made through `Bridge.channel`. */
  constructor(owner: Bridge, id: number, handler: ChannelHandler<T>) {
    this.owner = owner;
    this.id = id;
    this.handler = handler;
  }

  /** How the channel travels inside a command's arguments. */
  toJSON(): { __kivoChannel: number } {
    return { __kivoChannel: this.id };
  }

  /** @internal */
  receive(index: number, message: T): void {
    if (index < this.next || this.early.has(index)) return; // delivered once only
    if (this.endCount !== null && index >= this.endCount) return; // past the announced end
    this.early.set(index, message);
    while (this.early.has(this.next)) {
      const ready = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.next += 1;
      try {
        this.handler(ready);
      } catch (error) {
        reportLater(error);
      }
    }
    this.releaseIfDone();
  }

  /** @internal */
  end(count: number): void {
    this.endCount = count;
    for (const index of [...this.early.keys()]) {
      if (index >= count) this.early.delete(index);
    }
    this.releaseIfDone();
  }

  private releaseIfDone(): void {
    if (this.endCount !== null && this.next >= this.endCount) this.owner.releaseChannel(this.id);
  }
}

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

interface Listener {
  event: string;
  handler: (message: EventMessage) => void;
}

/** One page's connection to the native side. */
export class Bridge {
  private readonly host: KivoNativeHost | undefined;
  private connected = false;
  private nextCallId = 1;
  private nextChannelId = 1;
  private nextListenerKey = 1;
  private readonly pending = new Map<number, PendingCall>();
  private readonly channels = new Map<number, Channel<unknown>>();
  private readonly listeners = new Map<number, Listener>();

  constructor(host: KivoNativeHost | undefined) {
    this.host = host;
  }

  /** The window's label, known before any call. Empty outside the program. */
  get label(): string {
    return typeof this.host?.label === 'string' ? this.host.label : '';
  }

  get assetBase(): string {
    return typeof this.host?.assetBase === 'string' ? this.host.assetBase : '';
  }

  /** Calls a command; resolves with its value or rejects with its failure, both unchanged. */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const host = this.host;
    if (!host) {
      this.releaseChannelsOf(args);
      return Promise.reject(kNoNativeHost);
    }
    this.connect(host);
    const id = this.nextCallId++;
    let text: string;
    try {
      text = JSON.stringify({ id, cmd, args });
    } catch (error) {
      this.releaseChannelsOf(args);
      return Promise.reject(error instanceof Error ? error.message : String(error));
    }
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        host.post(text);
      } catch (error) {
        this.pending.delete(id);
        this.releaseChannelsOf(args);
        reject(error instanceof Error ? error.message : String(error));
      }
    });
  }

  /**
   * A call that never reached the native side gets no channel_end, so its
   * channels would stay registered, with their handlers, for the page's life.
   */
  private releaseChannelsOf(args: Record<string, unknown>): void {
    for (const value of Object.values(args)) {
      if (value instanceof Channel && this.channels.get(value.id) === value) {
        this.releaseChannel(value.id);
      }
    }
  }

  /** A new channel over `handler`, to be passed as an argument value of one call. */
  channel<T>(handler: ChannelHandler<T>): Channel<T> {
    const channel = new Channel<T>(this, this.nextChannelId++, handler);
    this.channels.set(channel.id, channel as unknown as Channel<unknown>);
    if (this.host) this.connect(this.host);
    return channel;
  }

  /** @internal */
  releaseChannel(id: number): void {
    this.channels.delete(id);
  }

  /** How many channels are still registered (for tests of the release rule). */
  get openChannelCount(): number {
    return this.channels.size;
  }

  /**
   * Subscribes to a named event. Resolves, once the native side has registered
   * the listener, with the function that ends the subscription.
   */
  async listen<T = unknown>(
    event: string,
    handler: (message: EventMessage<T>) => void,
  ): Promise<UnlistenFn> {
    const key = this.nextListenerKey++;
    // Registered before the call goes out, so that an event emitted right after
    // the native registration is not lost while the reply is on its way.
    this.listeners.set(key, { event, handler: handler as (message: EventMessage) => void });
    let listenerId: unknown;
    try {
      listenerId = await this.invoke('shell:event.listen', { event });
    } catch (error) {
      this.listeners.delete(key);
      throw error;
    }
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.listeners.delete(key);
      this.invoke('shell:event.unlisten', { event, listener: listenerId }).catch(() => {});
    };
  }

  /** The address under which the asset protocol serves a file of the captures folder. */
  toAssetUrl(path: string): string {
    return `${this.assetBase}/${encodeURIComponent(path)}`;
  }

  private connect(host: KivoNativeHost): void {
    if (this.connected) return;
    this.connected = true;
    host.onmessage = (message) => this.dispatch(message);
  }

  private dispatch(raw: unknown): void {
    let message: unknown = raw;
    if (typeof message === 'string') {
      try {
        message = JSON.parse(message);
      } catch {
        return;
      }
    }
    if (!isRecord(message)) return;
    switch (message.kind) {
      case 'reply': {
        const call = typeof message.id === 'number' ? this.pending.get(message.id) : undefined;
        if (!call) return; // unknown or already answered
        this.pending.delete(message.id as number);
        if (message.ok === true) call.resolve(message.value);
        else call.reject(message.error);
        return;
      }
      case 'channel': {
        const channel =
          typeof message.channel === 'number' ? this.channels.get(message.channel) : undefined;
        if (channel && isCount(message.index)) channel.receive(message.index, message.message);
        return;
      }
      case 'channel_end': {
        const channel =
          typeof message.channel === 'number' ? this.channels.get(message.channel) : undefined;
        if (channel && isCount(message.count)) channel.end(message.count);
        return;
      }
      case 'event': {
        if (typeof message.event !== 'string') return;
        const delivered: EventMessage = { event: message.event, payload: message.payload };
        for (const listener of [...this.listeners.values()]) {
          if (listener.event !== message.event) continue;
          try {
            listener.handler(delivered);
          } catch (error) {
            reportLater(error);
          }
        }
        return;
      }
      default:
        return;
    }
  }
}

let pageBridge: Bridge | null = null;

/** The page's bridge over the injected object, made on first use. */
export function bridge(): Bridge {
  if (!pageBridge)
    pageBridge = new Bridge(typeof window === 'undefined' ? undefined : window.__KIVO_NATIVE__);
  return pageBridge;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function channel<T>(handler: ChannelHandler<T>): Channel<T> {
  return bridge().channel(handler);
}

export function listen<T = unknown>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<UnlistenFn> {
  return bridge().listen(event, handler);
}

export function toAssetUrl(path: string): string {
  return bridge().toAssetUrl(path);
}

/** The current window's label, read synchronously from the injected object. */
export function currentWindowLabel(): string {
  return bridge().label;
}

export const kDragRegionAttribute = 'data-kivo-drag-region';

// A press on one of these inside a drag region belongs to the control, not to the drag.
const kNoDragSelector = 'button, input, select, textarea, a';

/**
 * Marks `data-kivo-drag-region` elements as window drag handles: a primary-button
 * press starts a window move, a double press toggles maximising. Returns a function
 * that removes the handler.
 */
export function installDragRegions(
  target: Document = document,
  owner: Bridge = bridge(),
): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const element = event.target instanceof Element ? event.target : null;
    if (!element) return;
    const region = element.closest(`[${kDragRegionAttribute}]`);
    if (!region) return;
    const control = element.closest(kNoDragSelector);
    if (control && region.contains(control)) return;
    // The second press of a double click arrives as a mousedown with detail 2; once
    // the first press has handed the pointer to the window manager a separate
    // dblclick event may never reach the page.
    const op = event.detail === 2 ? 'shell:window.toggle_maximize' : 'shell:window.start_drag';
    event.preventDefault();
    owner.invoke(op, {}).catch(() => {});
  };
  target.addEventListener('mousedown', onMouseDown);
  return () => target.removeEventListener('mousedown', onMouseDown);
}
