import { afterEach, describe, expect, it, vi } from 'vitest';
import { playSound, scheduleTones, SOUNDS, type ToneContext } from './sound';

type Event = [string, ...unknown[]];

/** Records what the player asks of web audio, tone by tone. */
function recordingContext(currentTime: number) {
  const tones: Array<{ type?: string; events: Event[] }> = [];
  const destination = {} as AudioNode;
  const context: ToneContext = {
    currentTime,
    destination,
    createOscillator() {
      const tone: { type?: string; events: Event[] } = { events: [] };
      tones.push(tone);
      return {
        set type(v: string) {
          tone.type = v;
        },
        frequency: { setValueAtTime: (v: number, t: number) => tone.events.push(['frequency', v, t]) },
        connect: () => tone.events.push(['connect']),
        start: (t: number) => tone.events.push(['start', t]),
        stop: (t: number) => tone.events.push(['stop', t]),
      } as unknown as OscillatorNode;
    },
    createGain() {
      const tone = tones[tones.length - 1];
      return {
        gain: {
          setValueAtTime: (v: number, t: number) => tone.events.push(['gain', v, t]),
          exponentialRampToValueAtTime: (v: number, t: number) => tone.events.push(['ramp', v, t]),
        },
        connect: (node: unknown) => tone.events.push(['output', node === destination]),
      } as unknown as GainNode;
    },
  };
  return { context, tones };
}

const round = (events: Event[]) => events.map((e) => e.map((v) => (typeof v === 'number' ? Math.round(v * 1e6) / 1e6 : v)));

describe('tone schedule', () => {
  it('plays the success tones back to back, 10 ms after the current time', () => {
    const { context, tones } = recordingContext(5);
    scheduleTones(context, SOUNDS.success);
    expect(tones.map((t) => t.type)).toEqual(['sine', 'sine', 'triangle']);
    expect(round(tones[0].events)).toEqual([
      ['frequency', 740, 5.01],
      ['gain', 0.0001, 5.01],
      ['ramp', 0.03, 5.03],
      ['ramp', 0.0001, 5.12],
      ['connect'],
      ['output', true],
      ['start', 5.01],
      ['stop', 5.15],
    ]);
    expect(round(tones[1].events)).toContainEqual(['start', 5.12]);
    expect(round(tones[1].events)).toContainEqual(['ramp', 0.035, 5.14]);
    expect(round(tones[2].events)).toEqual([
      ['frequency', 1320, 5.26],
      ['gain', 0.0001, 5.26],
      ['ramp', 0.03, 5.28],
      ['ramp', 0.0001, 5.48],
      ['connect'],
      ['output', true],
      ['start', 5.26],
      ['stop', 5.51],
    ]);
  });

  it.each([
    ['start', [[420, 90, 0.02, 'triangle'], [560, 120, 0.025, 'triangle']]],
    ['success', [[740, 110, 0.03, 'sine'], [988, 140, 0.035, 'sine'], [1320, 220, 0.03, 'triangle']]],
    ['failure', [[360, 140, 0.018, 'sawtooth'], [250, 180, 0.014, 'triangle']]],
  ] as const)('%s has its tones', (name, expected) => {
    expect(SOUNDS[name].map((t) => [t.frequency, t.durationMs, t.peak, t.wave])).toEqual(expected);
  });
});

describe('playing', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('creates no audio when the sound preference is off', () => {
    const AudioContext = vi.fn();
    vi.stubGlobal('AudioContext', AudioContext);
    vi.stubGlobal('window', { localStorage: { getItem: () => '{"cleanupSoundEnabled":false}' } });
    playSound('success');
    expect(AudioContext).not.toHaveBeenCalled();
  });

  it('creates one context, resumes it when suspended, and swallows audio failures', () => {
    const { context, tones } = recordingContext(1);
    const resume = vi.fn(() => Promise.resolve());
    const AudioContext = vi.fn(function () {
      return Object.assign(context, { state: 'suspended', resume });
    });
    vi.stubGlobal('AudioContext', AudioContext);
    vi.stubGlobal('window', { localStorage: { getItem: () => null } });
    playSound('start');
    playSound('failure');
    expect(AudioContext).toHaveBeenCalledTimes(1);
    expect(resume).toHaveBeenCalled();
    expect(tones).toHaveLength(4);
    context.createOscillator = () => {
      throw new Error('no audio device');
    };
    expect(() => playSound('success')).not.toThrow();
  });
});
