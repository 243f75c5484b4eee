// After the build: the page preloads the route modules of the first screen too. The router
// only asks for them once its own start has run, a round trip later, and the redirect from "/"
// to "/rooms" one more.
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FIRST_SCREEN_ROUTES } from '../first_screen.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const page = path.join(root, 'build/index.html');
const manifest = JSON.parse(readFileSync(path.join(root, '.svelte-kit/output/client/.vite/manifest.json'), 'utf8'));

const generated = Object.values(manifest)
  .filter((chunk) => /generated\/client-optimized\/nodes\/\d+\.js$/.test(chunk.src ?? ''))
  .map((chunk) => ({ chunk, source: readFileSync(path.join(root, chunk.src), 'utf8') }));
const nodes = new Set();
for (const route of FIRST_SCREEN_ROUTES) {
  const node = generated.find(({ source }) => source.includes(`/${route}"`));
  if (!node) throw new Error(`no route node of the build holds ${route}`);
  nodes.add(node.chunk);
}

const html = readFileSync(page, 'utf8');
const links = [...nodes].map((chunk) => `\t\t<link rel="modulepreload" href="/${chunk.file}">\n`).join('');
const last = html.lastIndexOf('<link rel="modulepreload"');
if (last < 0) throw new Error(`${page} has no module preloads to join`);
const end = html.indexOf('\n', last) + 1;
writeFileSync(page, html.slice(0, end) + links + html.slice(end));
