// Browser test harness: serves the production build from web/dist on 127.0.0.1,
// drives Debian's chromium through playwright-core, and replaces only the object
// the native program injects (`window.__KIVO_NATIVE__`) with the recording stub of
// test-support/stub-native.js. The page's bridge, views and styles run as built.
//
//   const h = await startHarness();            // server + browser, once per file
//   const view = await h.openView({ label: 'toolbar', viewport: { width: 240, height: 42 } });
//   await view.page.click('text=问 AI');
//   const [call] = await view.waitForCalls('open_action_panel');
//   await h.close();

import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installKivoStub } from '../test-support/stub-native.js';

export const webDir = fileURLToPath(new URL('..', import.meta.url));
export const distDir = join(webDir, 'dist');
export const resultsDir = join(webDir, 'test-results');

const kChromium = process.env.KIVO_CHROMIUM || '/usr/bin/chromium';
const kChromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const kTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

/** Where the stub's asset base points; the harness serves registered files below it. */
const kAssetPrefix = '/__asset';

function distFile(urlPath) {
  // Like the program's own resolver: unknown paths get the page document.
  let path = decodeURIComponent(urlPath.split('?')[0]);
  if (path === '' || path === '/') path = '/index.html';
  const full = normalize(join(distDir, path));
  if (full.startsWith(distDir + sep)) {
    try {
      if (statSync(full).isFile()) return full;
    } catch {
      // fall through to the document
    }
  }
  return join(distDir, 'index.html');
}

/** Starts the page server. `assets` maps a file path (as the page passes it) to {body, type}. */
export function startServer() {
  const assets = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    const url = req.url || '/';
    requests.push(url);
    if (url.startsWith(`${kAssetPrefix}/`)) {
      const path = decodeURIComponent(url.slice(kAssetPrefix.length + 1).split('?')[0]);
      const asset = assets.get(path);
      if (!asset) {
        res.writeHead(404).end();
        return;
      }
      asset.requested();
      asset.gate.then(() =>
        res
          .writeHead(200, { 'content-type': asset.type, 'cache-control': 'no-store' })
          .end(asset.body),
      );
      return;
    }
    const file = distFile(url);
    res
      .writeHead(200, {
        'content-type': kTypes[extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      })
      .end(readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        assetBase: `http://127.0.0.1:${port}${kAssetPrefix}`,
        requests,
        /**
         * Serves `body` for the file `path` through the stub's asset base. With
         * { held: true } every answer waits for the returned `release()`;
         * `requested` resolves when the page first asks for the file.
         */
        addAsset(path, body, { type = 'image/png', held = false } = {}) {
          let release = () => {};
          let requested = () => {};
          const gate = held ? new Promise((r) => (release = r)) : Promise.resolve();
          const asked = new Promise((r) => (requested = r));
          assets.set(path, { body, type, gate, requested });
          return { release, requested: asked };
        },
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

/** One page of the built app, showing the view of `label`, with the stub bridge. */
class ViewPage {
  constructor(page) {
    this.page = page;
    this.errors = [];
    page.on('pageerror', (error) => this.errors.push(error));
  }

  #stub(method, ...args) {
    return this.page.evaluate(([m, a]) => window.__KIVO_STUB__[m](...a), [method, args]);
  }

  /** Posted calls {id, cmd, args}, in order; only those of `cmd` when given. */
  calls(cmd) {
    return this.#stub('calls', cmd);
  }

  clearCalls() {
    return this.#stub('clearCalls');
  }

  /** Waits until at least `count` calls of `cmd` have been posted, and returns them. */
  async waitForCalls(cmd, count = 1, timeout = 15000) {
    await this.page.waitForFunction(
      ([c, n]) => window.__KIVO_STUB__.calls(c).length >= n,
      [cmd, count],
      { timeout },
    );
    return this.calls(cmd);
  }

  /** Scripts a command's replies (see test-support/stub-native.js for the forms). */
  setReply(cmd, spec) {
    return this.#stub('setReply', cmd, spec);
  }

  heldIds(cmd) {
    return this.#stub('heldIds', cmd);
  }

  resolve(id, value) {
    return this.#stub('resolve', id, value);
  }

  reject(id, error) {
    return this.#stub('reject', id, error);
  }

  /** Emits an event to the page's listeners, as the native side does. */
  emit(event, payload) {
    return this.#stub('emit', event, payload);
  }

  listeners(event) {
    return this.#stub('listeners', event);
  }

  channelMessage(channel, index, message) {
    return this.#stub('channelMessage', channel, index, message);
  }

  channelEnd(channel, count) {
    return this.#stub('channelEnd', channel, count);
  }

  /** Hands the page any raw native message. */
  deliver(message) {
    return this.#stub('deliver', message);
  }

  /** Saves a screenshot as web/test-results/<name>.png and returns its path. */
  async screenshot(name, options = {}) {
    mkdirSync(resultsDir, { recursive: true });
    const path = join(resultsDir, `${name}.png`);
    await this.page.screenshot({ path, ...options });
    return path;
  }

  close() {
    return this.page.close();
  }
}

/**
 * Starts the server and one chromium with a fresh profile. Call `close()` at the
 * end of the test file.
 */
export async function startHarness() {
  try {
    statSync(join(distDir, 'index.html'));
  } catch {
    throw new Error('web/dist is missing: run `npm run build` first');
  }
  const server = await startServer();
  const profile = mkdtempSync(join(tmpdir(), 'kivo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium,
    headless: true,
    args: kChromiumFlags,
    viewport: { width: 800, height: 600 },
    deviceScaleFactor: 1,
    locale: 'zh-CN',
  });
  return {
    server,
    context,
    /**
     * Opens the page as the window `label` would.
     *   query     the address's query, e.g. "?mode=ocr" for the action window
     *   viewport  the window's inner size in CSS pixels
     *   replies   initial scripted replies of the stub
     *   reducedMotion  'reduce' to get the reduced-motion rules
     */
    async openView({
      label,
      query = '',
      viewport = { width: 800, height: 600 },
      replies = {},
      reducedMotion = 'no-preference',
    } = {}) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      await page.emulateMedia({ reducedMotion });
      await page.addInitScript(installKivoStub, { label, assetBase: server.assetBase, replies });
      const view = new ViewPage(page);
      await page.goto(`${server.origin}/index.html${query}`);
      return view;
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
