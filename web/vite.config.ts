import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The native program embeds web/dist as it is: one document, one script, one
// stylesheet and the logo. It reads the hashed names from dist/index.html and
// dist/assets/, so the build must not split code or styles.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    // The page loads one module and nothing else; no preload helper is needed.
    modulePreload: { polyfill: false },
    // Images always travel as files so the asset table keeps them apart from the script.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/[name]-[hash].js',
        // The one stylesheet is named after the page like the script; other assets
        // (the logo) keep their own names.
        assetFileNames: (asset) =>
          [...(asset.names ?? [])].some((name) => name.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { host: '127.0.0.1', port: 1421, strictPort: true },
});
