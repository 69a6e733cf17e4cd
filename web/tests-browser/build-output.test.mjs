// The native program embeds web/dist file by file and serves the names the
// document refers to, so the build's layout is part of its contract.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { distDir } from './harness.mjs';

test('the build is one document, one script, one stylesheet and the logo', () => {
  assert.deepEqual(readdirSync(distDir).sort(), ['assets', 'index.html']);
  const assets = readdirSync(join(distDir, 'assets')).sort();
  const script = assets.find((f) => /^index-[\w-]{8}\.js$/.test(f));
  const style = assets.find((f) => /^index-[\w-]{8}\.css$/.test(f));
  const logo = assets.find((f) => /^kivo-rulo-mark-[\w-]{8}\.png$/.test(f));
  assert.ok(script && style && logo, `unexpected assets: ${assets.join(', ')}`);
  assert.deepEqual(assets, [script, style, logo].sort());

  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  assert.equal(
    html,
    [
      '<!doctype html>',
      '<html lang="zh-CN">',
      '  <head>',
      '    <meta charset="UTF-8" />',
      '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />',
      '    <meta name="color-scheme" content="light" />',
      '    <title>Kivo Rulo</title>',
      `    <script type="module" crossorigin src="/assets/${script}"></script>`,
      `    <link rel="stylesheet" crossorigin href="/assets/${style}">`,
      '  </head>',
      '  <body>',
      '    <div id="root"></div>',
      '  </body>',
      '</html>',
      '',
    ].join('\n'),
  );
  // The script names the logo by its served path and loads nothing else.
  const code = readFileSync(join(distDir, 'assets', script), 'utf8');
  assert.ok(code.includes(`/assets/${logo}`));
  assert.ok(!/\bimport\s*\(/.test(code), 'the script must not load further chunks');
});
