// The page's pulsing dots and blinking cursors, stepped by two slow timers instead of CSS animations.
//
// A running CSS animation keeps WebKit drawing the page, and the application compositing it, at the display's
// frame rate even when its steps change a few times a second: a dot pulsing through a whole meeting cost about a
// fifth of a core across the three windows. Here a timer writes the current step on the root element
// (`data-pulse` "low", "mid" or "high"; `data-blink` "on" or "off") and the stylesheet gives `.pulse` and
// `.ov-cursor` their opacity from it, so a window redraws only when a step changes. Users who ask for less motion
// get neither attribute: dots and cursors stand still. A timer runs only while something pulses or blinks in a
// shown document (not in an overlay window that is hidden, nor on a screen without a live dot), so an idle page
// is not woken at all.

// One pulse period (the `--pulse` token) in six equal steps: up through three opacities and down again.
const pulseSteps = ['low', 'mid', 'high', 'high', 'mid', 'low'] as const;
// One blink period: the cursor shows for half of it.
const blinkPeriodMs = 800;
const defaultPulseMs = 1600;

// `--pulse` as written in the stylesheet ("1.6s" or "1600ms"), in milliseconds.
export function pulsePeriodMs(root: HTMLElement): number {
  const text = getComputedStyle(root).getPropertyValue('--pulse').trim();
  const match = /^(\d+(?:\.\d+)?)(ms|s)$/.exec(text);
  if (!match) return defaultPulseMs;
  const value = Number(match[1]) * (match[2] === 's' ? 1000 : 1);
  return value > 0 ? value : defaultPulseMs;
}

interface Beat {
  attribute: string;
  className: string;
  stepMs: number;
  value: (n: number) => string;
}

// Steps both beats for the document as long as it lasts; returns the function that stops them and clears the
// attributes.
export function startPulseClock(doc: Document = document): () => void {
  const root = doc.documentElement;
  const view = doc.defaultView ?? window;
  const reduced = view.matchMedia?.('(prefers-reduced-motion: reduce)');
  const beats: Beat[] = [
    {
      attribute: 'data-pulse',
      className: 'pulse',
      stepMs: pulsePeriodMs(root) / pulseSteps.length,
      value: (n) => pulseSteps[n % pulseSteps.length],
    },
    { attribute: 'data-blink', className: 'ov-cursor', stepMs: blinkPeriodMs / 2, value: (n) => (n % 2 ? 'off' : 'on') },
  ];
  const clocks = beats.map((beat) => {
    const present = doc.getElementsByClassName(beat.className); // live: counts what is shown now
    let n = 0;
    let timer: number | undefined;
    const write = () => {
      if (reduced?.matches) {
        root.removeAttribute(beat.attribute);
        return;
      }
      const value = beat.value(n);
      if (root.getAttribute(beat.attribute) !== value) root.setAttribute(beat.attribute, value);
    };
    const stop = () => {
      if (timer !== undefined) view.clearInterval(timer);
      timer = undefined;
    };
    // The beat's timer runs while the document is shown and something of its class is in it.
    const follow = () => {
      if (doc.visibilityState === 'hidden' || present.length === 0) {
        stop();
      } else if (timer === undefined) {
        write();
        timer = view.setInterval(() => {
          n += 1;
          write();
        }, beat.stepMs);
      }
    };
    write();
    return { follow, stop };
  });
  const follow = () => {
    for (const clock of clocks) clock.follow();
  };
  follow();
  doc.addEventListener('visibilitychange', follow);
  // Dots and cursors come and go with the page's content.
  const observer = new view.MutationObserver(follow);
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  return () => {
    observer.disconnect();
    doc.removeEventListener('visibilitychange', follow);
    for (const clock of clocks) clock.stop();
    for (const beat of beats) root.removeAttribute(beat.attribute);
  };
}
