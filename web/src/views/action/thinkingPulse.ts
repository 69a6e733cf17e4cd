// The thinking marker's pulse: three dots that brighten and rise in turn.
//
// The engine paints in software, and a CSS animation makes it paint a frame
// at the display's rate for as long as it runs, each costing it the same
// however small the change: the three dots kept the web process at about a
// sixth of a core while the answer had not begun. The pulse is stepped from
// a timer instead, at kPulseStepMs, the dots' phases falling on the same
// steps, so that it costs a quarter of that and looks the same at the dots'
// size (a 4 px dot that rises 2 px).

/** One cycle of the pulse. */
export const kPulsePeriodMs = 1050;
/** One step of it: 15 a cycle. */
export const kPulseStepMs = 70;
/** How many steps each dot's phase lags the one before it. */
export const kPulseDotLagSteps = 2;

/** How a dot looks at one step: its opacity and how far it has risen (px). */
export interface PulseLook {
  opacity: number;
  lift: number;
}

// The cycle's key moments (share of it, opacity, rise), eased between them
// as CSS's ease-in-out eases between keyframes.
const kKeys: readonly [number, number, number][] = [
  [0, 0.3, 0],
  [0.35, 1, 2],
  [0.7, 0.3, 0],
  [1, 0.3, 0],
];

/** CSS's ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at progress x. */
export function easeInOut(x: number): number {
  const bezier = (t: number, a: number, b: number) =>
    3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
  // The curve's x grows with t: halve the interval until t gives x.
  let low = 0;
  let high = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (low + high) / 2;
    if (bezier(mid, 0.42, 0.58) < x) low = mid;
    else high = mid;
  }
  return bezier((low + high) / 2, 0, 1);
}

/** The look at a share `phase` (0 to 1) of the cycle. */
export function pulseAt(phase: number): PulseLook {
  let k = 0;
  while (k < kKeys.length - 2 && phase >= kKeys[k + 1][0]) k++;
  const [from, opacityFrom, liftFrom] = kKeys[k];
  const [to, opacityTo, liftTo] = kKeys[k + 1];
  const eased = easeInOut((phase - from) / (to - from));
  return {
    opacity: opacityFrom + (opacityTo - opacityFrom) * eased,
    lift: liftFrom + (liftTo - liftFrom) * eased,
  };
}

/** The look of each step of a cycle, the first at the cycle's start (to a thousandth). */
export const kPulseSteps: readonly PulseLook[] = Array.from(
  { length: Math.round(kPulsePeriodMs / kPulseStepMs) },
  (_, step) => {
    const look = pulseAt((step * kPulseStepMs) / kPulsePeriodMs);
    return {
      opacity: Math.round(look.opacity * 1000) / 1000,
      lift: Math.round(look.lift * 1000) / 1000,
    };
  },
);

/** The look of dot `dot` (0 first) at step `step` of the marker's life. */
export function dotLook(step: number, dot: number): PulseLook {
  const count = kPulseSteps.length;
  const at = (((step - dot * kPulseDotLagSteps) % count) + count) % count;
  return kPulseSteps[at];
}
