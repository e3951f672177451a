// How the page writes a sample and a time: samples in volts (1.0 is 10 V, as
// the host's scale is), times in seconds at the run's rate beside frames.

// A sample as the server sends it: a number, or "nan", "inf", "-inf".
export function sampleValue(sample) {
  if (typeof sample === 'number') return sample;
  return sample === 'inf' ? Infinity : sample === '-inf' ? -Infinity : NaN;
}

export function volts(sample) {
  const value = sampleValue(sample);
  if (Number.isNaN(value)) return 'NaN';
  if (!Number.isFinite(value)) return value > 0 ? '+inf' : '-inf';
  return `${Number((value * 10).toPrecision(4))} V`;
}

export function milliseconds(frames, rate) {
  return `${Number(((frames / rate) * 1000).toPrecision(6))} ms`;
}

// A time on an axis over `span` seconds whose ticks are `step` seconds
// apart: in the unit the span reads best in, with the decimals the step needs.
export function axisSeconds(seconds, step, span) {
  const [unit, scale] = span >= 1 ? ['s', 1] : span >= 1e-3 ? ['ms', 1e3] : ['µs', 1e6];
  const decimals = Math.max(0, Math.ceil(-Math.log10(step * scale) - 1e-9));
  return `${Number((seconds * scale).toFixed(decimals))} ${unit}`;
}

// The smallest of 1, 2 or 5 times a power of ten at or above `raw`.
export function niceStep(raw) {
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5]) if (m * power >= raw * (1 - 1e-9)) return m * power;
  return 10 * power;
}
