// One classic script for the runner: no module loader, no DOM. The config
// lives outside web/, so the page's packages are named by their place there.
import { fileURLToPath } from 'node:url';

const page = (name) => fileURLToPath(new URL(`../../web/node_modules/${name}`, import.meta.url));

export default {
  define: { 'process.env.NODE_ENV': '"production"' },
  resolve: {
    alias: ['react-markdown', 'remark-gfm', 'remark-breaks'].map((name) => ({
      find: new RegExp(`^${name}$`),
      replacement: page(name),
    })),
  },
  build: {
    outDir: process.env.KIVO_BENCH_OUT,
    emptyOutDir: true,
    lib: {
      entry: fileURLToPath(new URL('./entry.mjs', import.meta.url)),
      formats: ['iife'],
      name: 'answerRenderBench',
      fileName: () => 'answer-render.js',
    },
  },
};
