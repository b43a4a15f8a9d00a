// Help articles: the company's help book when signed in (with its search
// and pages, cleaned before they are shown), else the built-in articles and
// their local search.
import { useEffect, useRef, useState } from "react";
import { cleanHtml } from "../../sdk/kit/clean-html";
import { bodyLines, builtInSections, searchArticles, type Article } from "./articles";
import { supportCall } from "./support";
import { supportErrorText } from "./texts";

interface BookSection {
  title: string;
  articles: { id: string; title: string; summary?: string }[];
}
interface Page {
  title: string;
  updatedAt: string;
  html: string;
}

function firstBook(v: unknown): BookSection[] | null {
  const books = Array.isArray(v) ? v : [];
  for (const b of books) {
    const sections = (b as { sections?: unknown })?.sections;
    if (!Array.isArray(sections) || !sections.length) continue;
    return sections.map((s: Record<string, unknown>) => ({
      title: String(s.title ?? ""),
      articles: (Array.isArray(s.articles) ? s.articles : []).map((a: Record<string, unknown>) => ({
        id: String(a.id ?? ""),
        title: String(a.title ?? ""),
        summary: typeof a.summary === "string" ? a.summary : undefined,
      })),
    }));
  }
  return null;
}

export function HelpArticles(p: { signedIn: boolean; onAskSupport?: () => void }) {
  const [book, setBook] = useState<BookSection[] | null | undefined>(p.signedIn ? undefined : null);
  useEffect(() => {
    if (!p.signedIn) return;
    let live = true;
    supportCall("help_books", {}).then(
      (v) => live && setBook(firstBook(v)),
      () => live && setBook(null),
    );
    return () => {
      live = false;
    };
  }, [p.signedIn]);
  if (book === undefined) return <p role="status">Loading…</p>;
  return book ? <BookView sections={book} onAskSupport={p.onAskSupport} /> : <BuiltInArticles onAskSupport={p.onAskSupport} />;
}

function NoMatch(p: { query: string; onAskSupport?: () => void }) {
  return (
    <p>
      Nothing matches “{p.query}”.{" "}
      {p.onAskSupport && (
        <button type="button" className="btn btn--link" onClick={p.onAskSupport}>
          Ask support
        </button>
      )}
    </p>
  );
}

function BookView(p: { sections: BookSection[]; onAskSupport?: () => void }) {
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<{ id: string; title: string }[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);
  useEffect(() => {
    const q = query.trim();
    const mine = ++latest.current;
    setSearchError(null);
    if (!q) {
      setResults(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    const t = setTimeout(() => {
      supportCall("help_search", { p_q: q }).then(
        (v) => {
          if (mine !== latest.current) return;
          setResults((Array.isArray(v) ? v : []).map((a: Record<string, unknown>) => ({ id: String(a.id ?? ""), title: String(a.title ?? "") })));
          setSearching(false);
        },
        // A failed search found nothing out; it says why instead of
        // claiming that nothing matches.
        (e) => mine === latest.current && (setResults(null), setSearchError(supportErrorText(e)), setSearching(false)),
      );
    }, 250);
    return () => clearTimeout(t);
  }, [query]);

  async function open(id: string) {
    setError(null);
    try {
      const v = ((await supportCall("help_page", { p_id: id })) ?? {}) as Record<string, unknown>;
      setPage({ title: String(v.title ?? ""), updatedAt: String(v.updatedAt ?? ""), html: cleanHtml(String(v.html ?? "")) });
    } catch (e) {
      setError(supportErrorText(e));
    }
  }

  if (page) {
    return (
      <article className="help-page">
        <button type="button" className="btn btn--link" onClick={() => setPage(null)}>
          ← All help articles
        </button>
        <h2>{page.title}</h2>
        {page.updatedAt && <p className="help-muted">Updated {page.updatedAt.slice(0, 10)}</p>}
        <div className="help-page__body" dangerouslySetInnerHTML={{ __html: page.html }} />
      </article>
    );
  }
  const link = (a: { id: string; title: string }) => (
    <li key={a.id}>
      <button type="button" className="btn btn--link" onClick={() => void open(a.id)}>
        {a.title}
      </button>
    </li>
  );
  return (
    <div className="help-articles">
      <input type="search" aria-label="Search help articles" placeholder="Search help articles" value={query} onChange={(e) => setQuery(e.target.value)} />
      {error && <p className="help-error">{error}</p>}
      {searching && <p role="status">Searching…</p>}
      {searchError && <p className="help-error">{searchError}</p>}
      {searchError ? null : results ? (
        results.length ? <ul>{results.map(link)}</ul> : !searching && <NoMatch query={query.trim()} onAskSupport={p.onAskSupport} />
      ) : (
        p.sections.map((s) => (
          <section key={s.title} aria-label={s.title}>
            <h3>{s.title}</h3>
            <ul>{s.articles.map(link)}</ul>
          </section>
        ))
      )}
    </div>
  );
}

function BuiltInArticles(p: { onAskSupport?: () => void }) {
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState<Article | null>(null);
  if (open) {
    return (
      <article className="help-page">
        <button type="button" className="btn btn--link" onClick={() => setOpen(null)}>
          ← All help articles
        </button>
        <h2>{open.title}</h2>
        <ArticleBody body={open.body} />
      </article>
    );
  }
  const q = query.trim();
  const found = q ? searchArticles(q) : null;
  const link = (a: Article) => (
    <li key={a.id}>
      <button type="button" className="btn btn--link" onClick={() => setOpen(a)}>
        {a.title}
      </button>
    </li>
  );
  return (
    <div className="help-articles">
      <input type="search" aria-label="Search help articles" placeholder="Search help articles" value={query} onChange={(e) => setQuery(e.target.value)} />
      {found ? (
        found.length ? <ul>{found.map(link)}</ul> : <NoMatch query={q} onAskSupport={p.onAskSupport} />
      ) : (
        builtInSections.map((s) => (
          <section key={s.title} aria-label={s.title}>
            <h3>{s.title}</h3>
            <p className="help-muted">{s.summary}</p>
            <ul>{s.articles.map(link)}</ul>
          </section>
        ))
      )}
    </div>
  );
}

function ArticleBody(p: { body: string }) {
  const out: React.ReactNode[] = [];
  const open: { list: { kind: "bullet" | "numbered"; items: string[] } | null } = { list: null };
  const flush = () => {
    const list = open.list;
    if (!list) return;
    const items = list.items.map((t, i) => <li key={i}>{t}</li>);
    out.push(list.kind === "bullet" ? <ul key={out.length}>{items}</ul> : <ol key={out.length}>{items}</ol>);
    open.list = null;
  };
  for (const l of bodyLines(p.body)) {
    if (l.kind === "bullet" || l.kind === "numbered") {
      if (open.list && open.list.kind !== l.kind) flush();
      open.list ??= { kind: l.kind, items: [] };
      open.list.items.push(l.text);
      continue;
    }
    flush();
    out.push(l.kind === "heading" ? <h3 key={out.length}>{l.text}</h3> : <p key={out.length}>{l.text}</p>);
  }
  flush();
  return <div className="help-page__body">{out}</div>;
}
