// A person's initials from a name or e-mail: the text before "@" split on
// blanks, ".", "_" and "-"; one word gives its first two letters.
export function initials(text: string | null | undefined): string {
  const t = (text ?? "").split("@")[0];
  const words = t.split(/[\s._-]+/).filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[words.length - 1][0]).toUpperCase();
}

// A heading shown in lower case ("Company VPN" reads "company VPN"): every
// word is lower-cased except a short form written in capitals (AI, VPN,
// MCP, 2FA), which would read as another word.
export function lowerHeading(text: string): string {
  return text.replace(/[\p{L}\p{N}]+/gu, (w) => (/^(?=.*\p{Lu})[\p{Lu}\p{N}]{2,}$/u.test(w) ? w : w.toLowerCase()));
}
