// The page API that the desktop shell injects as `window.__ORVEK__` before any page script runs.

export type ResizeDirection =
  | 'East'
  | 'North'
  | 'NorthEast'
  | 'NorthWest'
  | 'South'
  | 'SouthEast'
  | 'SouthWest'
  | 'West';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OrvekPageApi {
  label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  /** To the page's own window only (`label` is this page's); the shell refuses any other window. */
  emitTo(label: string, event: string, payload: unknown): Promise<void>;
  window: {
    hide(): Promise<void>;
    show(): Promise<void>;
    setAlwaysOnTop(on: boolean): Promise<void>;
    setIgnoreCursorEvents(ignore: boolean): Promise<void>;
    setPosition(x: number, y: number): Promise<void>;
    startDragging(): Promise<void>;
    startResizeDragging(dir: ResizeDirection): Promise<void>;
    outerPosition(): Promise<{ x: number; y: number }>;
    innerSize(): Promise<{ width: number; height: number }>;
    scaleFactor(): Promise<number>;
    onMoved(cb: (p: { x: number; y: number }) => void): () => void;
    onResized(cb: (s: { width: number; height: number }) => void): () => void;
  };
  dialog: {
    open(o: { multiple?: boolean; filters?: FileFilter[] }): Promise<string[] | null>;
    save(o: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null>;
  };
  fs: { writeTextFile(path: string, contents: string): Promise<void> };
  onDragDrop(cb: (paths: string[]) => void): () => void;
  _dispatch(event: string, payload: unknown): void;
}

declare global {
  interface Window {
    __ORVEK__?: OrvekPageApi;
  }
}

/** The injected page API, or undefined in a plain browser. */
export function pageApi(): OrvekPageApi | undefined {
  return typeof window === 'undefined' ? undefined : window.__ORVEK__;
}
