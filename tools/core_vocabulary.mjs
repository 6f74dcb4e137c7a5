// Lists what the C++ sources send for the page to translate: the error codes (written as
// ErrorCode constants) and the dotted text keys of the families the core fills in. The page's
// tests check that each has a text in both dictionaries.
//
//   node tools/core_vocabulary.mjs <source dir> <output dir>
// writes <output dir>/error-codes.txt and <output dir>/text-keys.txt, one entry per line.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [sourceDir, outDir] = process.argv.slice(2);
if (!sourceDir || !outDir) {
  console.error('usage: core_vocabulary.mjs <source dir> <output dir>');
  process.exit(2);
}

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    // Tests use made-up codes and keys on purpose.
    return /\.(h|cpp)$/.test(entry.name) && !/_test\.cpp$/.test(entry.name) ? [path] : [];
  });
}

const CODE = /\bErrorCode(?:\s+\w+)?\s*[{(]\s*"([a-z0-9_]+)"/g;
const KEY =
  /"((?:scanStage|cache\.item|cache\.desc|process\.reason|process\.protect|process\.status|process\.name|opSummary|access\.target)\.[A-Za-z0-9_]+)"/g;

const codes = new Set();
const keys = new Set();
for (const file of sources(join(sourceDir, 'src'))) {
  // Comments may quote codes and keys as examples.
  const text = readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  for (const m of text.matchAll(CODE)) codes.add(m[1]);
  for (const m of text.matchAll(KEY)) keys.add(m[1]);
}

mkdirSync(outDir, { recursive: true });
const write = (name, set) => writeFileSync(join(outDir, name), [...set].sort().map((v) => v + '\n').join(''));
write('error-codes.txt', codes);
write('text-keys.txt', keys);
