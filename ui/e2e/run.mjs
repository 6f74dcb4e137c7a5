// End-to-end tests of the built page in headless Chromium (see harness.mjs). Every
// e2e/*.test.mjs file is one group of tests; they share one browser.
//
// Environment:
//   TIDORA_UI_DIST      the built page (default: ui/dist)
//   TIDORA_BINARY_DIR   the CMake build folder; screenshots go to <it>/ui-screenshots
//   TIDORA_CHROMIUM     the browser (default: /usr/bin/chromium)
import { readdirSync } from 'node:fs';
import { after, before } from 'node:test';
import { setUp, tearDown } from './harness.mjs';

before(setUp);
after(tearDown);

const here = new URL('.', import.meta.url);
for (const file of readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort()) {
  await import(new URL(file, here).href);
}
