// Short tone sequences played through web audio when a clean-up starts and ends.
import { prefEnabled } from './storage';

export interface Tone {
  frequency: number;
  durationMs: number;
  peak: number;
  wave: OscillatorType;
}

export type SoundName = 'start' | 'success' | 'failure';

export const SOUNDS: Readonly<Record<SoundName, readonly Tone[]>> = {
  start: [
    { frequency: 420, durationMs: 90, peak: 0.02, wave: 'triangle' },
    { frequency: 560, durationMs: 120, peak: 0.025, wave: 'triangle' },
  ],
  success: [
    { frequency: 740, durationMs: 110, peak: 0.03, wave: 'sine' },
    { frequency: 988, durationMs: 140, peak: 0.035, wave: 'sine' },
    { frequency: 1320, durationMs: 220, peak: 0.03, wave: 'triangle' },
  ],
  failure: [
    { frequency: 360, durationMs: 140, peak: 0.018, wave: 'sawtooth' },
    { frequency: 250, durationMs: 180, peak: 0.014, wave: 'triangle' },
  ],
};

const SILENT_GAIN = 0.0001;
const LEAD_IN_S = 0.01;
const ATTACK_S = 0.02;
const TAIL_S = 0.03;

/** The subset of AudioContext the player uses, so tests can pass a recorder. */
export interface ToneContext {
  readonly currentTime: number;
  readonly destination: AudioNode;
  createOscillator(): OscillatorNode;
  createGain(): GainNode;
}

/** Schedules the tones back to back, the first one 10 ms after the context's current time. */
export function scheduleTones(context: ToneContext, tones: readonly Tone[]): void {
  let start = context.currentTime + LEAD_IN_S;
  for (const tone of tones) {
    const end = start + tone.durationMs / 1000;
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.type = tone.wave;
    oscillator.frequency.setValueAtTime(tone.frequency, start);
    gain.gain.setValueAtTime(SILENT_GAIN, start);
    gain.gain.exponentialRampToValueAtTime(tone.peak, start + ATTACK_S);
    gain.gain.exponentialRampToValueAtTime(SILENT_GAIN, end);
    oscillator.connect(gain);
    gain.connect(context.destination);
    oscillator.start(start);
    oscillator.stop(end + TAIL_S);
    start = end;
  }
}

let sharedContext: AudioContext | null = null;

/** Plays a sound when the preference allows it; audio failures are ignored. */
export function playSound(name: SoundName): void {
  if (!prefEnabled('cleanupSoundEnabled')) return;
  try {
    sharedContext ??= new AudioContext();
    if (sharedContext.state === 'suspended') void sharedContext.resume().catch(() => undefined);
    scheduleTones(sharedContext, SOUNDS[name]);
  } catch {
    // No audio device, or the web view refused: a missing sound is harmless.
  }
}
