// Turns a command's error string into what the page tells the user: the daemon's own sentence
// where there is one, a plain word when a part of the application is missing, and the whole text
// kept for the details.

export interface Reason {
  message: string;
  detail: string;
  // The command has no body in this build: the page says so instead of a failure.
  unavailable: boolean;
}

const NOT_FOUND = /^Command (\S+) not found$/;

function unescapeQuoted(body: string): string {
  return body.replace(/\\(["\\nrt])/g, (_, c: string) => (c === "n" ? "\n" : c === "r" ? "\r" : c === "t" ? "\t" : c));
}

export function reasonOf(error: unknown): Reason {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  const missing = NOT_FOUND.exec(text);
  if (missing)
    return {
      message: "This part of Vantrel is not available in this version.",
      detail: text,
      unavailable: true,
    };
  if (text.startsWith("gRPC error: ")) {
    const rest = text.slice("gRPC error: ".length);
    const self = /, self: "((?:[^"\\]|\\.)*)"/.exec(rest);
    if (self) return { message: unescapeQuoted(self[1]!), detail: text, unavailable: false };
    const status = /^status: '([^']*)'/.exec(rest);
    if (status) return { message: `${status[1]}.`, detail: text, unavailable: false };
    return { message: rest, detail: text, unavailable: false };
  }
  if (text.startsWith("Service was not ready: "))
    return { message: "Vantrel's background service is not reachable.", detail: text, unavailable: false };
  return { message: text, detail: text, unavailable: false };
}
