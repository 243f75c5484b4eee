// Measures the display once at start-up and logs what the page runs on.
import { log_frontend_record } from './logger';

const FRAMES = 181;

export function frameStats(intervals: number[]): { median: number; p95: number; refreshHz: number } {
  const sorted = [...intervals].sort((a, b) => a - b);
  const n = sorted.length;
  const median = n ? sorted[Math.floor(n / 2)] : 0;
  const p95 = n ? sorted[Math.min(n - 1, Math.floor(0.95 * n))] : 0;
  const refreshHz = median > 0 ? Math.round(10000 / median) / 10 : 0;
  return { median, p95, refreshHz };
}

function describeWebgl(): { webgl: string; renderer: string } {
  try {
    const canvas = document.createElement('canvas');
    const gl2 = canvas.getContext('webgl2');
    const gl = (gl2 ?? canvas.getContext('webgl')) as WebGLRenderingContext | null;
    if (!gl) return { webgl: 'unavailable', renderer: 'unavailable' };
    const debug = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = debug ? gl.getParameter(debug.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return { webgl: gl2 ? 'webgl2' : 'webgl1', renderer: String(renderer) };
  } catch {
    return { webgl: 'unavailable', renderer: 'unavailable' };
  }
}

const round2 = (n: number) => Math.round(n * 100) / 100;

export function inspectRuntime(): Promise<void> {
  return new Promise((resolve) => {
    const stamps: number[] = [];
    const tick = (t: number) => {
      stamps.push(t);
      if (stamps.length < FRAMES) {
        requestAnimationFrame(tick);
        return;
      }
      const intervals = stamps.slice(1).map((s, i) => s - stamps[i]);
      const { median, p95, refreshHz } = frameStats(intervals);
      log_frontend_record('info', 'frontend.runtime_inspected', 'Browser runtime inspected', {
        user_agent: navigator.userAgent,
        platform: navigator.platform,
        device_pixel_ratio: window.devicePixelRatio,
        screen_size: `${screen.width}x${screen.height}`,
        ...describeWebgl(),
        refresh_hz: refreshHz,
        median_frame_ms: round2(median),
        p95_frame_ms: round2(p95)
      });
      resolve();
    };
    requestAnimationFrame(tick);
  });
}
