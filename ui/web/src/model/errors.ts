// Turns a command's error string into what the page tells the user: the daemon's own sentence
// where there is one, a plain word when a part of the application is missing, and the whole text
// kept for the details.

export interface Reason {
  message: string;
  detail: string;
  // The command has no body in this build: the page says so instead of a failure.
  unavailable: boolean;
  // The daemon cannot be reached: the page says so once, and the error goes when it is back.
  noDaemon: boolean;
}

const NOT_FOUND = /^Command (\S+) not found$/;

function unescapeQuoted(body: string): string {
  return body.replace(/\\(["\\nrt])/g, (_, c: string) => (c === "n" ? "\n" : c === "r" ? "\r" : c === "t" ? "\t" : c));
}

const NO_DAEMON = "Vantrel's background service is not running, so this could not be done.";

export function reasonOf(error: unknown): Reason {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  const plain = { detail: text, unavailable: false, noDaemon: false };
  const missing = NOT_FOUND.exec(text);
  if (missing) return { ...plain, message: "This part of Vantrel is not available in this version.", unavailable: true };
  if (
    text.startsWith("Failed to connect to vantrel-daemon") ||
    text.startsWith("Failed to connect to gRPC server") ||
    text.startsWith("Service was not ready: ")
  )
    return { ...plain, message: NO_DAEMON, noDaemon: true };
  if (text.startsWith("gRPC error: ")) {
    const rest = text.slice("gRPC error: ".length);
    const self = /, self: "((?:[^"\\]|\\.)*)"/.exec(rest);
    if (self) return { ...plain, message: unescapeQuoted(self[1]!) };
    const status = /^status: '([^']*)'/.exec(rest);
    if (status) return { ...plain, message: `${status[1]}.` };
    return { ...plain, message: rest };
  }
  return { ...plain, message: text };
}

// A reason the page states itself.
export function pageReason(message: string): Reason {
  return { message, detail: "", unavailable: false, noDaemon: false };
}
