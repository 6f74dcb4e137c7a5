import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { distDir } from './harness.mjs';

describe('build output', () => {
  test('is index.html, one script, one style sheet and at most the opener chunk', () => {
    const top = readdirSync(distDir).sort();
    assert.deepEqual(top, ['assets', 'index.html']);
    const assets = readdirSync(join(distDir, 'assets'));
    const html = readFileSync(join(distDir, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1, 'one script element');
    assert.equal(scripts[0][2].trim(), '', 'no inline script');
    const entry = /src="\/assets\/([^"]+\.js)"/.exec(scripts[0][1])?.[1];
    assert.ok(entry && assets.includes(entry), 'the script is loaded from /assets/');
    assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handlers');
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<title>Tidora<\/title>/);
    assert.match(html, /<div id="root"><\/div>/);
    const styles = assets.filter((f) => f.endsWith('.css'));
    assert.equal(styles.length, 1);
    assert.match(html, new RegExp(`href="/assets/${styles[0].replace(/[.]/g, '\\.')}"`));
    const others = assets.filter((f) => f !== entry && f !== styles[0]);
    // The opener is split off and loaded on first use; nothing else may be emitted.
    assert.ok(others.length <= 1, `unexpected files: ${others}`);
    for (const file of others) {
      const text = readFileSync(join(distDir, 'assets', file), 'utf8');
      assert.ok(file.endsWith('.js') && text.includes('plugin:opener|open_url') && text.length < 2048, file);
    }
    assert.ok(!readFileSync(join(distDir, 'assets', entry), 'utf8').includes('plugin:opener|open_url'));
  });
});
