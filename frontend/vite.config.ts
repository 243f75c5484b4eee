import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig, type Rollup } from 'vite';
import { FIRST_SCREEN_ROUTES } from './first_screen.js';

// What the first screen runs: the router's start and its route table, and the first screen's
// routes, with everything they import statically.
const ROUTER_START = '/@sveltejs/kit/src/runtime/client/entry.js';
const FIRST_SCREEN = [ROUTER_START, '/generated/client-optimized/app.js', ...FIRST_SCREEN_ROUTES.map((r) => `/${r}`)];

// The first screen's modules go into one file. The window's thread answers each file in turn,
// and the form waited on three dozen of them, found import by import. The other pages keep their
// own files and are imported when asked for.
function firstScreenChunk(): Rollup.GetManualChunk {
  let members: Set<string> | null = null;
  return (id, { getModuleIds, getModuleInfo }) => {
    if (!members) {
      members = new Set();
      const ids = [...getModuleIds()];
      // Only the browser's build has the router's start; the server's build keeps its own chunks.
      const stack = ids.some((m) => m.endsWith(ROUTER_START))
        ? ids.filter((m) => FIRST_SCREEN.some((end) => m.endsWith(end)))
        : [];
      while (stack.length > 0) {
        const next = stack.pop()!;
        if (members.has(next)) continue;
        members.add(next);
        stack.push(...(getModuleInfo(next)?.importedIds ?? []));
      }
    }
    return members.has(id) ? 'first-screen' : undefined;
  };
}

export default defineConfig({
  plugins: [sveltekit()],
  // The desktop window runs Chromium 102.
  build: { target: 'chrome102', rollupOptions: { output: { manualChunks: firstScreenChunk() } } },
  server: { host: 'localhost', port: 5174, strictPort: true },
  // Some suites import their module fresh per test; on a loaded two-core machine that alone can
  // take seconds.
  test: { include: ['src/**/*.test.ts'], environment: 'node', testTimeout: 30000 }
});
