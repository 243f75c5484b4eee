import type { HandleClientError } from '@sveltejs/kit';

// Router errors go to the console; uncaught ones reach the log through the logger.
export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
