export interface StubReply {
  ok?: boolean;
  value?: unknown;
  error?: unknown;
  hold?: boolean;
  stream?: unknown[];
  order?: number[];
  end?: boolean;
  channelArg?: string;
}

export interface StubCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface StubOptions {
  label?: string;
  assetBase?: string;
  replies?: Record<string, StubReply | StubReply[]>;
  global?: object;
}

export interface StubControl {
  host: import('../src/bridge/native').KivoNativeHost;
  calls(cmd?: string): StubCall[];
  clearCalls(): void;
  setReply(cmd: string, spec: StubReply | StubReply[]): void;
  heldIds(cmd?: string): number[];
  resolve(id: number, value?: unknown): void;
  reject(id: number, error: unknown): void;
  emit(event: string, payload?: unknown): void;
  listeners(event?: string): number[];
  channelMessage(channel: number, index: number, message: unknown): void;
  channelEnd(channel: number, count: number): void;
  channelOf(call: StubCall, name?: string): number | null;
  deliver(message: unknown): void;
}

export function installKivoStub(options?: StubOptions): StubControl;
