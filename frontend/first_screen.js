// The route files of the first screen (the sign-in form): the root layout with the sign-in
// screens, the error page, and the routes "/" and "/rooms" where the window starts.
export const FIRST_SCREEN_ROUTES = [
  'src/routes/+layout.svelte',
  'src/routes/+layout.ts',
  'src/routes/+error.svelte',
  'src/routes/+page.ts',
  'src/routes/rooms/+page.svelte'
];
