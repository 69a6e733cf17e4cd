import { describe, expect, it } from 'vitest';
import { dotLook, easeInOut, kPulseSteps, pulseAt } from './thinkingPulse';

describe('the thinking marker pulse', () => {
  it('passes through the keyframes, eased between them as CSS eases', () => {
    const cases: [number, number, number][] = [
      // phase, opacity, rise
      [0, 0.3, 0],
      [0.175, 0.65, 1], // halfway up: ease-in-out is symmetric
      [0.35, 1, 2],
      [0.525, 0.65, 1],
      [0.7, 0.3, 0],
      [0.85, 0.3, 0],
    ];
    for (const [phase, opacity, lift] of cases) {
      const look = pulseAt(phase);
      expect(look.opacity).toBeCloseTo(opacity, 3);
      expect(look.lift).toBeCloseTo(lift, 3);
    }
    // cubic-bezier(0.42, 0, 0.58, 1): slow at both ends.
    expect(easeInOut(0.1)).toBeCloseTo(0.0195, 3);
    expect(easeInOut(0.9)).toBeCloseTo(0.9805, 3);
  });

  it('steps each dot two steps (140 ms) behind the one before it, 15 steps a cycle', () => {
    expect(kPulseSteps).toHaveLength(15);
    for (let step = 0; step < 40; step++) {
      expect(dotLook(step, 1)).toBe(dotLook(step - 2, 0));
      expect(dotLook(step, 2)).toBe(dotLook(step - 4, 0));
      expect(dotLook(step + 15, 0)).toBe(dotLook(step, 0));
    }
  });
});
