// Talks to the plughost server: every /api request carries the session token,
// which the server printed in the page address's fragment (never sent by the browser).

const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// Called when a request finds no server at all (not an answer refusing it).
let onUnreachable = () => {};
export function whenUnreachable(callback) { onUnreachable = callback; }

async function request(path, options = {}) {
  const headers = { 'X-Plughost-Token': token, ...(options.headers || {}) };
  let response;
  try {
    response = await fetch(path, { ...options, headers, cache: 'no-store' });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    onUnreachable();
    throw new ApiError(0, 'the server is not reachable', null);
  }
  if (!response.ok) {
    let body = null;
    try { body = await response.json(); } catch { /* an empty body: Host, token or Origin refused */ }
    const message = body && typeof body.error === 'string' ? body.error : `the server answered ${response.status}`;
    throw new ApiError(response.status, message, body);
  }
  return response;
}

export async function getJson(path) {
  return (await request(path)).json();
}


// `keepalive`: the request outlives the page, as one sent while it is being left.
export async function postJson(path, body, signal, keepalive = false) {
  const response = await request(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
    keepalive,
  });
  return response;
}

// Reads an NDJSON answer line by line, handing each parsed object to onLine.
export async function readLines(response, onLine) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (error) {
      // The answer broke off: the server went away in the middle of it.
      if (error.name === 'AbortError') throw error;
      onUnreachable();
      throw new ApiError(0, 'the server is not reachable', null);
    }
    const { value, done } = chunk;
    pending += decoder.decode(value || new Uint8Array(), { stream: !done });
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end).trim();
      pending = pending.slice(end + 1);
      if (line) onLine(JSON.parse(line));
    }
    if (done) break;
  }
  if (pending.trim()) onLine(JSON.parse(pending));
}

export async function getBytes(path) {
  return (await request(path)).arrayBuffer();
}

// Saves a server file through a Blob: a plain link could not carry the token header.
export async function download(path, fileName) {
  const blob = await (await request(path)).blob();
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
