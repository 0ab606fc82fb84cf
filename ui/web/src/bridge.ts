// The page's only way to native code: the shell's bridge (`invoke`, `listen`). Every call carries
// the page's trace members, and the page reports its own span of the call afterwards.

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (name: string, payload: unknown) => void): Promise<() => void>;
  module?(name: string, args?: Record<string, unknown>): Promise<unknown>;
  readonly commands?: ReadonlyArray<{ name: string; mode: string }>;
  readonly version?: string;
}

declare global {
  interface Window {
    vantrel?: ShellBridge;
  }
}

// Trace ids: 8 hex digits of the millisecond clock, then 8 of a random base plus a counter, all
// lower case; never sixteen zeros.
export class TraceIds {
  private counter = 0;
  private readonly base: number;
  constructor(
    private readonly clockMs: () => number,
    random: (bytes: Uint8Array) => void,
  ) {
    const b = new Uint8Array(4);
    random(b);
    this.base = ((b[0]! << 24) | (b[1]! << 16) | (b[2]! << 8) | b[3]!) >>> 0;
  }
  next(): string {
    const time = (Math.floor(this.clockMs()) >>> 0).toString(16).padStart(8, "0");
    this.counter = (this.counter + 1) >>> 0;
    let tail = ((this.base + this.counter) >>> 0).toString(16).padStart(8, "0");
    if (time === "00000000" && tail === "00000000") tail = "00000001";
    return time + tail;
  }
}

// Why a call was made when the user did not ask for it: such calls are traced quietly.
export type Trigger = "poll" | "event" | "foreground";

export interface CallOptions {
  trigger?: Trigger;
}

// Commands whose own calls carry no trace members and report no span.
const SPAN_COMMANDS = new Set(["export_ui_span_command", "dev_trace_ui_span_command"]);

export class Client {
  private spansWanted = true;
  constructor(
    private readonly bridge: ShellBridge,
    private readonly traces: TraceIds,
    private readonly clockMs: () => number = () => Date.now(),
  ) {}

  async call<T>(name: string, args: Record<string, unknown> = {}, options: CallOptions = {}): Promise<T> {
    if (SPAN_COMMANDS.has(name)) return (await this.bridge.invoke(name, args)) as T;
    const traceId = this.traces.next();
    const body: Record<string, unknown> = { ...args, vnTraceId: traceId };
    if (options.trigger) body["vnTraceQuiet"] = true;
    const start = this.clockMs();
    let ok = false;
    try {
      const value = (await this.bridge.invoke(name, body)) as T;
      ok = true;
      return value;
    } finally {
      this.reportSpan(name, start, traceId, ok, options.trigger);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    return this.bridge.listen(event, (_name, payload) => handler(payload));
  }

  module<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.bridge.module) return Promise.reject(`Command ${name} not found`);
    return this.bridge.module(name, args) as Promise<T>;
  }

  private reportSpan(command: string, start: number, traceId: string, ok: boolean, trigger?: Trigger) {
    if (!this.spansWanted) return;
    const span: Record<string, unknown> = { command, startUnixMs: start, durMs: this.clockMs() - start, traceId, ok };
    if (trigger) span["trigger"] = trigger;
    this.bridge.invoke("export_ui_span_command", span).catch((e: unknown) => {
      // A build without the span export answers "not found": stop asking.
      if (typeof e === "string" && e.endsWith(" not found")) this.spansWanted = false;
    });
  }
}

export function browserRandom(bytes: Uint8Array): void {
  crypto.getRandomValues(bytes);
}
