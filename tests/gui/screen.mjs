// What the windows show on the X server's screen, read with the gui_x_shot helper (ORVEK_X_SHOT). WebDriver's
// screenshot paints the page anew rather than showing what the window holds, and for an idle transparent window
// without hardware acceleration it does not come back at all (WebKitGTK 2.50).
import { execFileSync } from 'node:child_process';
import { encodePng } from './png.mjs';
import { sleep, until } from './harness.mjs';

/** A rectangle of the screen of the application's display: `{ width, height, rgb, pixel(x, y) → [r, g, b], png() }`. */
export function screen(app, x, y, width, height) {
  const ppm = execFileSync(process.env.ORVEK_X_SHOT, [x, y, width, height].map(String), { env: app.env, maxBuffer: 1 << 26 });
  const rgb = ppm.subarray(ppm.length - width * height * 3);
  return {
    width,
    height,
    rgb,
    pixel: (px, py) => [...rgb.subarray((py * width + px) * 3, (py * width + px) * 3 + 3)],
    png: () => encodePng(width, height, rgb),
  };
}

/** The rectangle once its pixels have settled: two captures a moment apart alike. */
export function settledScreen(app, x, y, width, height) {
  return until(
    'the window to settle',
    async () => {
      const first = screen(app, x, y, width, height);
      await sleep(100);
      const second = screen(app, x, y, width, height);
      return first.rgb.equals(second.rgb) ? second : null;
    },
    5000,
  );
}

// Run in a window: where its page lies on the screen, in pixels.
export const pageOnScreen = `const at = await window.__ORVEK__.window.outerPosition();
  return { x: at.x, y: at.y, width: Math.round(innerWidth * devicePixelRatio), height: Math.round(innerHeight * devicePixelRatio) };`;
