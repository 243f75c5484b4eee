import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  // The desktop window runs Chromium 102.
  build: { target: 'chrome102' },
  server: { host: 'localhost', port: 5174, strictPort: true },
  // Some suites import their module fresh per test; on a loaded two-core machine that alone can
  // take seconds.
  test: { include: ['src/**/*.test.ts'], environment: 'node', testTimeout: 30000 }
});
