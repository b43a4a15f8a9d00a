// Shows outside HTML (help pages) as plain document structure only. The
// HTML is parsed into an inert document (nothing in it runs or loads), and
// only allow-listed elements and attributes are copied out: links keep an
// http, https or mailto address and open without opener or referrer,
// images keep an https source; everything else is dropped or unwrapped.

const keep = new Set([
  "a", "abbr", "b", "blockquote", "br", "caption", "code", "dd", "del", "div", "dl", "dt", "em", "figcaption",
  "figure", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "img", "ins", "kbd", "li", "mark", "ol", "p", "pre",
  "q", "s", "small", "span", "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "u", "ul",
]);
// Dropped with everything inside them.
const drop = new Set([
  "script", "style", "iframe", "object", "embed", "link", "meta", "form", "input", "button", "textarea", "select",
  "svg", "math", "base", "noscript", "template", "frame", "frameset", "applet", "audio", "video", "canvas", "head", "title",
]);
const attrs: Record<string, string[]> = {
  a: ["href", "title"],
  img: ["src", "alt", "title", "width", "height"],
  td: ["colspan", "rowspan"],
  th: ["colspan", "rowspan", "scope"],
  ol: ["start"],
};
const common = ["title"];

function safeUrl(raw: string, schemes: string[]): string | null {
  try {
    const u = new URL(raw.trim());
    return schemes.includes(u.protocol) ? u.href : null;
  } catch {
    return null;
  }
}

function copy(from: Node, into: Node, doc: Document) {
  for (const child of Array.from(from.childNodes)) {
    if (child.nodeType === 3) {
      into.appendChild(doc.createTextNode(child.textContent ?? ""));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const el = child as Element;
    const tag = el.localName.toLowerCase();
    if (drop.has(tag) || el.namespaceURI !== "http://www.w3.org/1999/xhtml") continue;
    if (!keep.has(tag)) {
      copy(el, into, doc);
      continue;
    }
    if (tag === "img") {
      const src = safeUrl(el.getAttribute("src") ?? "", ["https:"]);
      if (!src) continue;
      const img = doc.createElement("img");
      img.setAttribute("src", src);
      for (const a of ["alt", "title", "width", "height"]) if (el.hasAttribute(a)) img.setAttribute(a, el.getAttribute(a)!);
      into.appendChild(img);
      continue;
    }
    const out = doc.createElement(tag);
    for (const a of [...(attrs[tag] ?? []), ...common]) {
      const v = el.getAttribute(a);
      if (v === null || a === "href") continue;
      out.setAttribute(a, v);
    }
    if (tag === "a") {
      const href = safeUrl(el.getAttribute("href") ?? "", ["http:", "https:", "mailto:"]);
      if (href) {
        out.setAttribute("href", href);
        out.setAttribute("target", "_blank");
        out.setAttribute("rel", "noopener noreferrer");
      }
    }
    copy(el, out, doc);
    into.appendChild(out);
  }
}

export function cleanHtml(html: string): string {
  const source = new DOMParser().parseFromString(html, "text/html");
  const target = document.implementation.createHTMLDocument("");
  const box = target.createElement("div");
  copy(source.body, box, target);
  return box.innerHTML;
}
