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

export const NO_DAEMON_SENTENCE = "Vantrel's background service is not running, so this could not be done.";
const NO_DAEMON = NO_DAEMON_SENTENCE;

// A reason as the page's own sentence: with a capital first letter.
export function asSentence(text: string): string {
  const t = text.trim();
  return t === "" ? t : t[0]!.toUpperCase() + t.slice(1);
}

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
    // The daemon's own reason reads as a sentence of the page; the wrapping adds nothing for the user.
    if (self) {
      const message = asSentence(unescapeQuoted(self[1]!));
      return { ...plain, message, detail: message };
    }
    const status = /^status: '([^']*)'/.exec(rest);
    if (status) return { ...plain, message: `${status[1]}.` };
    const message = asSentence(rest);
    return { ...plain, message, detail: message };
  }
  return { ...plain, message: text };
}

// A reason the page states itself.
export function pageReason(message: string): Reason {
  return { message, detail: "", unavailable: false, noDaemon: false };
}
