// One text comparison per worker: answers the request and is then terminated by the page.
import { textDiff, type TextDiffRequest } from './text_diff';

self.onmessage = (event: MessageEvent<TextDiffRequest>) => {
  self.postMessage(textDiff(event.data));
};
