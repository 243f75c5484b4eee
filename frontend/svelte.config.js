import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
export default {
  // Scripts too: Svelte Flow ships TypeScript components that the compiler alone leaves unstripped.
  preprocess: vitePreprocess({ script: true }),
  kit: {
    adapter: adapter({ fallback: 'index.html' }),
    // Absolute asset paths: every client route is answered with the same index.html.
    paths: { relative: false }
  }
};
