// Browser-mode backend: answers the pages' commands and events when no desktop shell is present.
// Until the simulated core is in place, every command is refused.

export type EventHandler = (payload: unknown) => void;

export class MockBackend {
  private readonly listeners = new Map<string, Set<EventHandler>>();

  invoke(cmd: string, _args: Record<string, unknown> = {}): Promise<unknown> {
    return Promise.reject('unknown command ' + cmd);
  }

  listen(event: string, handler: EventHandler): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  /** Delivers an event to this page's listeners only. */
  emitLocal(event: string, payload: unknown): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn(payload);
  }
}

let instance: MockBackend | undefined;

/** The page's one mock backend, created on first use. */
export function getMockBackend(): MockBackend {
  return (instance ??= new MockBackend());
}
