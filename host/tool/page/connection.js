// Whether the server this page came from still serves it: asked every
// second while the page is seen (and at once when it is seen again), and
// known at once when any request finds no server. Asking rather than holding
// a stream open: a browser gives a server only a few connections, shared by
// all of its tabs, and a stream held by each tab would soon take them all.
// Once the server is gone the page learns whether it came back, or whether
// another one answers here (a server started again has a new token, which
// this page cannot know).

import { ApiError, getJson, whenUnreachable } from './api.js';

const LOOK_EVERY_MS = 1000;

export class ServerWatch {
  // onChange(state): 'serving', 'lost' (stopped or not reachable) or 'replaced' (another server answers here)
  constructor(onChange) {
    this.onChange = onChange;
    this.state = 'serving';
    this.timer = null;
    whenUnreachable(() => this.set('lost'));
    document.addEventListener('visibilitychange', () => this.look());
  }

  start() {
    this.later();
  }

  set(state) {
    if (this.state === state) return;
    this.state = state;
    this.onChange(state);
  }

  later() {
    clearTimeout(this.timer);
    if (this.state !== 'replaced') this.timer = setTimeout(() => this.look(), LOOK_EVERY_MS);
  }

  async look() {
    if (document.visibilityState === 'hidden' || this.state === 'replaced') return;
    try {
      await getJson('/api/session');
      this.set('serving');
    } catch (error) {
      // No server at all is said by the request itself (whenUnreachable); a refusal with no word is
      // another server's: this page's token is not its own.
      if (error instanceof ApiError && error.status === 403 && !error.body) this.set('replaced');
    }
    this.later();
  }
}
