// Plays a recorded pin (or the mix of all) of the last run through Web Audio at
// the patch's own rate, or resampled to the nearest rate an AudioBuffer takes.
// Samples come from the run's WAV file, read here rather than by
// decodeAudioData, which would resample them to the device's rate.

const GAIN = 0.15;
const HIGH_PASS = 0.995;  // one-pole DC blocker: a gate's step becomes a click
export const MIN_RATE = 8000;
export const MAX_RATE = 768000;
// 128 MB of samples: every run the server allows at a rate an AudioBuffer takes
// fits; a run at 1 Hz held to 8000 Hz may not.
export const MAX_PLAY_FRAMES = 2 ** 25;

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

// The rate a run at `rate` Hz is played at: its own where an AudioBuffer takes
// it, else the nearest one it takes (the context brings that to the device).
function playRate(rate) {
  return Math.min(MAX_RATE, Math.max(MIN_RATE, rate));
}

// The frames that cover `frames` at `from` Hz when played at `to` Hz.
function playLength(frames, from, to) {
  return Math.ceil(frames * to / from);
}

// signal from `from` Hz to `to` Hz by sample and hold, so that a step stays a
// step (a gate's edge a click) rather than a ramp: output frame i holds the
// input frame at or before its time, i * from / to, counted in integers
// (source + remainder / to) so that no rounding moves an edge.
function resampled(signal, from, to) {
  if (from === to) return signal;
  const out = new Float32Array(playLength(signal.length, from, to));
  let source = 0, remainder = 0;
  for (let i = 0; i < out.length; ++i) {
    out[i] = signal[source];
    remainder += from;
    source += Math.floor(remainder / to);
    remainder %= to;
  }
  return out;
}

// signal is at `rate` Hz; returns the AudioBuffer started, at playRate(rate).
// `ended` is called once it has played out or been stopped.
export async function play(signal, rate, ended = () => {}) {
  const to = playRate(rate);
  const length = playLength(signal.length, rate, to);
  if (length > MAX_PLAY_FRAMES)
    throw new Error(`${signal.length} frames at ${rate} Hz are ${length} frames at ${to} Hz, more than the ${MAX_PLAY_FRAMES} played`);
  stop();
  context = context || new AudioContext();
  await context.resume();
  const buffer = context.createBuffer(1, length, to);
  buffer.copyToChannel(resampled(signal, rate, to), 0);
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(context.destination);
  source.onended = () => {
    if (playing === source) playing = null;
    ended();
  };
  playing = source;
  source.start();
  return buffer;
}

export function stop() {
  if (playing) {
    playing.stop();
    playing = null;
  }
}
