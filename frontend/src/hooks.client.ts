import type { ClientInit, HandleClientError } from '@sveltejs/kit';
import { connectBridge } from '$lib/service/bridge';

// Router errors go to the console; uncaught ones reach the log through the logger.
export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};

// The shell's handshake runs while the first page's modules load; a page without the shell
// finds out on its first call.
export const init: ClientInit = () => {
  connectBridge().catch(() => {});
};
