export * from './commands';
export * from './page';
export * from './types';
export {
  Bridge,
  Channel,
  bridge,
  currentWindowLabel,
  installDragRegions,
  kDragRegionAttribute,
  listen,
  toAssetUrl,
} from './native';
export type { EventMessage, KivoNativeHost, NativeMessage, UnlistenFn } from './native';
