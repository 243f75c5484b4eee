// The page is rendered only in the window; there is no server.
export const ssr = false;
export const prerender = false;
