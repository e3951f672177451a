// The source texts of `plughost run -i PIN=SOURCE`, as a kind and its parameters,
// so that an input's source is edited in fields and written back as the same text.

export const SOURCE_KINDS = [
  { kind: 'constant', label: 'constant', params: ['value'] },
  { kind: 'step', label: 'step', params: ['at', 'from', 'to'] },
  { kind: 'pulse', label: 'pulse', params: ['period', 'width', 'high', 'low', 'delay'] },
  { kind: 'square', label: 'square', params: ['freq', 'high', 'low', 'duty'] },
  { kind: 'sine', label: 'sine', params: ['freq', 'amp', 'offset', 'phase'] },
  { kind: 'ramp', label: 'ramp', params: ['from', 'to', 'frames'] },
  { kind: 'noise', label: 'noise', params: ['seed', 'min', 'max'] },
  { kind: 'file', label: 'file (.wav#CH or .csv#COL)', params: ['file'] },
];

// What each parameter is, as plughost reads it: a number of frames, a sample
// (a trailing V means volts), a frequency, a fraction, an angle, a seed, a file.
export const PARAM_UNITS = {
  at: 'frames', period: 'frames', width: 'frames', delay: 'frames', frames: 'frames',
  value: 'sample', from: 'sample', to: 'sample', high: 'sample', low: 'sample', amp: 'sample', offset: 'sample',
  min: 'sample', max: 'sample',
  freq: 'Hz', duty: 'fraction', phase: 'degrees', seed: 'whole number', file: 'file',
};

export function kindOf(name) {
  return SOURCE_KINDS.find((k) => k.kind === name);
}

// Splits a source text into {kind, values}; a text the page cannot split stays a file name.
export function parseSource(text) {
  if (!text) return null;
  const colon = text.indexOf(':');
  const head = colon < 0 ? text : text.slice(0, colon);
  const kind = kindOf(head);
  if (kind && kind.kind !== 'constant' && kind.kind !== 'file') {
    const values = {};
    for (const part of (colon < 0 ? '' : text.slice(colon + 1)).split(',')) {
      const eq = part.indexOf('=');
      if (eq > 0) values[part.slice(0, eq)] = part.slice(eq + 1);
    }
    return { kind: kind.kind, values };
  }
  if (/\.(wav|csv)(#\d+)?$/i.test(text)) return { kind: 'file', values: { file: text } };
  return { kind: 'constant', values: { value: text } };
}

// Empty fields are left out, so the tool's defaults apply; no field filled is no source yet.
export function formatSource(kind, values) {
  if (kind === 'constant') return values.value || '';
  if (kind === 'file') return values.file || '';
  const params = kindOf(kind).params.filter((p) => values[p] !== undefined && values[p] !== '');
  return params.length ? kind + ':' + params.map((p) => `${p}=${values[p]}`).join(',') : '';
}
