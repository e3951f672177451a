// Plays a recorded pin (or the mix of all) of the last run through Web Audio at
// the patch's own rate. Samples come from the run's WAV file, read here rather
// than by decodeAudioData, which would resample them to the device's rate.

const GAIN = 0.15;
const HIGH_PASS = 0.995;  // one-pole DC blocker: a gate's step becomes a click
export const MIN_RATE = 8000;
export const MAX_RATE = 768000;

// The channels of a 32-bit float WAV file, as the tool writes it.
export function readFloatWav(bytes) {
  const view = new DataView(bytes);
  const tag = (at) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
  if (bytes.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error('not a WAV file');
  let channels = 0, format = 0, bits = 0, data = null;
  for (let at = 12; at + 8 <= bytes.byteLength;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ') {
      format = view.getUint16(at + 8, true);
      channels = view.getUint16(at + 10, true);
      bits = view.getUint16(at + 22, true);
    } else if (tag(at) === 'data') {
      data = { at: at + 8, size: Math.min(size, bytes.byteLength - at - 8) };
    }
    at += 8 + size + (size & 1);
  }
  if (format !== 3 || bits !== 32 || !data || channels < 1) throw new Error('not a 32-bit float WAV file');
  const frames = Math.floor(data.size / (4 * channels));
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  for (let f = 0; f < frames; ++f)
    for (let c = 0; c < channels; ++c) out[c][f] = view.getFloat32(data.at + 4 * (f * channels + c), true);
  return out;
}

// channel: an index, or -1 for the mix of every channel.
export function playableSignal(channels, channel) {
  const frames = channels[0].length;
  const source = channel >= 0 ? [channels[channel]] : channels;
  const out = new Float32Array(frames);
  let x1 = 0, y1 = 0;
  for (let f = 0; f < frames; ++f) {
    let x = 0;
    for (const c of source) x += Number.isFinite(c[f]) ? c[f] : 0;
    x /= source.length;
    const y = x - x1 + HIGH_PASS * y1;
    x1 = x;
    y1 = y;
    out[f] = GAIN * y;
  }
  return out;
}

let context = null;
let playing = null;

export function refusal(rate) {
  if (rate < MIN_RATE || rate > MAX_RATE)
    return `the browser plays ${MIN_RATE} to ${MAX_RATE} Hz; this run is at ${rate} Hz`;
  return null;
}

// Returns the AudioBuffer started.
export async function play(signal, rate) {
  stop();
  context = context || new AudioContext();
  await context.resume();
  const buffer = context.createBuffer(1, signal.length, rate);
  buffer.copyToChannel(signal, 0);
  playing = context.createBufferSource();
  playing.buffer = buffer;
  playing.connect(context.destination);
  playing.start();
  return buffer;
}

export function stop() {
  if (playing) {
    playing.stop();
    playing = null;
  }
}
