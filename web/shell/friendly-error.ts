// Turns an error into a sentence a person can act on. Messages of the form
// "{kind}:{code}: {text}" from the cloud, the database or storage are
// translated; anything else is shown as its own text, tidied.

export type ErrorContext = "general" | "send" | "verify";

const genericFailure = "Something went wrong. Please try again.";
const ourSide = "We had a problem on our side. Please try again.";
const signedOut = "You've been signed out. Sign in again to continue.";

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return e === null || e === undefined ? "" : String(e);
}

function sentence(text: string): string {
  const t = text.trim();
  if (!t) return genericFailure;
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

function cloudText(code: string, context: ErrorContext): string {
  switch (code) {
    case "network":
      return "Can't connect. Check your connection and try again.";
    case "not_signed_in":
      return signedOut;
    case "validation_failed":
    case "email_address_invalid":
      return "That email address doesn't look right. Check it and try again.";
    case "otp_expired":
    case "otp_invalid":
      return "That code is wrong or has expired. Check it, or send a new one.";
    case "over_request_rate_limit":
      return "Too many tries. Wait a minute, then try again.";
    case "over_email_send_rate_limit":
    case "unexpected_failure":
      return context === "send"
        ? "We couldn't send your code right now. Please try again later."
        : "We had a problem on our side. Please try again in a moment.";
    case "signup_disabled":
      return "New sign-ups are paused right now. Please try again later.";
    default:
      return context === "verify" ? "That code didn't work. Send a new one and try again." : ourSide;
  }
}

function pgText(code: string, text: string): string {
  if (code === "28000") return signedOut;
  if (code === "42501" && text.includes("permission denied for")) return "You don't have permission to do that.";
  if (code === "23505" && /team[s]?_?\w*name\w*/i.test(text)) return "Two teams have the same name. Rename one of them.";
  if (!code || code.startsWith("http_")) return ourSide;
  if (/violates|constraint|syntax|invalid input/i.test(text)) return "Something in that isn't valid. Check it and try again.";
  return sentence(text);
}

function storageText(code: string): string {
  if (code === "413") return "That image is too large. Use one under 5 MB.";
  if (code === "401" || code === "403") return "You don't have permission to upload that.";
  return "The upload didn't go through. Please try again.";
}

export function friendlyError(e: unknown, context: ErrorContext = "general"): string {
  const message = messageOf(e);
  const m = /^(cloud|pg|storage):([^:]*):\s?([\s\S]*)$/.exec(message);
  if (!m) return sentence(message);
  const [, kind, code, text] = m;
  if (kind === "cloud") return cloudText(code, context);
  if (kind === "pg") return pgText(code, text);
  return storageText(code);
}
