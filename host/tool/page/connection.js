// Whether the server this page came from still serves it. The page holds a
// watch stream open that the server ends only by stopping, so the moment it
// stops or cannot be reached the page says so; then it looks now and then
// for the server: the same one back, or another on this port (a server
// started again has a new token, which this page cannot know).

import { ApiError, getJson, getStream, readLines, whenUnreachable } from './api.js';

const LOOK_AGAIN_MS = 2000;

export class ServerWatch {
  // onChange(state): 'serving', 'lost' (stopped or not reachable) or 'replaced' (another server answers here)
  constructor(onChange) {
    this.onChange = onChange;
    this.state = 'serving';
    this.timer = null;
    whenUnreachable(() => this.lost());
  }

  start() {
    getStream('/api/watch').then((stream) => readLines(stream, () => {})).then(() => this.lost(), () => this.lost());
  }

  set(state) {
    if (this.state === state) return;
    this.state = state;
    this.onChange(state);
  }

  lost() {
    if (this.state !== 'serving') return;
    this.set('lost');
    this.lookAgain();
  }

  lookAgain() {
    clearTimeout(this.timer);
    this.timer = setTimeout(async () => {
      try {
        await getJson('/api/session');
        this.set('serving');
        this.start();
      } catch (error) {
        // A refusal with no word is another server's: this page's token is not its own.
        if (error instanceof ApiError && error.status === 403) this.set('replaced');
        else this.lookAgain();
      }
    }, LOOK_AGAIN_MS);
  }
}
