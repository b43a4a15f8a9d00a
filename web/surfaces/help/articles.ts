// The help articles built into the app, shown when there is no help book to
// read (signed out, none published, or the call failed), and their search.
// Bodies are lines: "## " starts a heading, "- " a bullet, "1. " a
// numbered item.

export interface Article {
  id: string;
  title: string;
  keywords: string[];
  summary: string;
  body: string;
}
export interface ArticleSection {
  title: string;
  summary: string;
  articles: Article[];
}

export const builtInSections: ArticleSection[] = [
  {
    title: "Getting started",
    summary: "Signing in, finding your way round and picking where to work.",
    articles: [
      {
        id: "desktop-or-web",
        title: "Desktop app or web: which to use",
        keywords: ["install", "browser", "download", "app"],
        summary: "Both reach the same company; the desktop app adds chips that work with files on your computer.",
        body: "## In short\n- The web works anywhere you can sign in.\n- The desktop app adds chips that open local files, local tools and windows of their own.\n## Switching\n1. Sign in with the same work email.\n2. Your company, chips and settings follow you.",
      },
      {
        id: "find-and-pin-chips",
        title: "Find and pin your chips",
        keywords: ["chips", "pin", "sidebar", "search", "navigation"],
        summary: "Search every chip from Chips, and pin the ones you use most to the sidebar.",
        body: "## Finding a chip\n- Open Chips in the sidebar and type a few words; press / to jump to the search.\n## Pinning\n1. Right-click a chip's tile.\n2. Choose Pin to navigation.\n- Hold and drag a pinned chip to move it.",
      },
    ],
  },
  {
    title: "Company Admin",
    summary: "People, teams, roles and the company's details.",
    articles: [
      {
        id: "invite-people",
        title: "Invite people to your company",
        keywords: ["invite", "add", "people", "member", "email"],
        summary: "Owners and admins invite people by email from Company Admin.",
        body: "## Inviting\n1. Open Company Admin, then People.\n2. Choose Invite and enter their work emails.\n- They get an email with a sign-in link.",
      },
    ],
  },
  {
    title: "HR",
    summary: "Time off, announcements and your own record.",
    articles: [
      {
        id: "time-off",
        title: "Request time off",
        keywords: ["leave", "holiday", "vacation", "absence"],
        summary: "Ask for time off from HR; your approver is told at once.",
        body: "## Asking\n1. Open HR, then Time off.\n2. Pick the days and the kind of leave.\n- You can follow the answer on Home.",
      },
    ],
  },
  {
    title: "Bookkeeping & payroll",
    summary: "Payslips, pay details and the company's books.",
    articles: [
      {
        id: "pay-details",
        title: "Change your bank details for pay",
        keywords: ["bank", "account", "nis", "bir", "salary"],
        summary: "Send new pay details from My Profile; HR checks them first.",
        body: "## Sending\n1. Open My Profile.\n2. Under My pay details choose Change my pay details.\n- You confirm with your two-step code.",
      },
    ],
  },
  {
    title: "Spaces",
    summary: "Projects, tasks, docs and dashboards.",
    articles: [
      {
        id: "spaces-start",
        title: "Start a space for a project",
        keywords: ["project", "tasks", "board", "flow"],
        summary: "A space keeps a project's tasks, docs and dashboards together.",
        body: "## A new space\n1. Open Spaces.\n2. Choose New space and invite the people working on it.",
      },
    ],
  },
  {
    title: "Wiki",
    summary: "The company's pages and handbooks.",
    articles: [
      {
        id: "wiki-search",
        title: "Find an answer in the wiki",
        keywords: ["pages", "handbook", "search", "docs"],
        summary: "Every page is one search away.",
        body: "## Searching\n- Open Wiki and type in the search; results show as you type.",
      },
    ],
  },
  {
    title: "Billing",
    summary: "Plans, seats and invoices.",
    articles: [
      {
        id: "billing-invoices",
        title: "Invoices, plans and paying",
        keywords: ["invoice", "plan", "payment", "seats", "card"],
        summary: "Owners see invoices and change the plan from Company Admin.",
        body: "## Invoices\n- Every invoice is kept under Company Admin, Billing.\n## Changing the plan\n1. Open Billing.\n2. Pick the plan and the number of seats.",
      },
      {
        id: "export-data",
        title: "Export your data",
        keywords: ["export", "download", "backup", "leave"],
        summary: "Download your own records, or, as an owner, the company's.",
        body: "## Your records\n- From Settings, Privacy and data, download your records.\n## The company's data\n- Owners export everything from Company Admin.",
      },
    ],
  },
  {
    title: "Troubleshooting",
    summary: "Sign-in codes, two-step sign-in and what to send support.",
    articles: [
      {
        id: "two-step",
        title: "Set up two-step sign-in",
        keywords: ["mfa", "2fa", "authenticator", "code", "security"],
        summary: "Add a code from your phone when you approve payslips or move money.",
        body: "## Turning it on\n1. Open My Profile, then Two-step sign-in.\n2. Scan the QR code with an authenticator app.\n3. Enter the 6-digit code it shows.\n- Save your recovery codes somewhere safe.",
      },
      {
        id: "no-code",
        title: "I did not get my sign-in code",
        keywords: ["email", "code", "spam", "sign in", "login"],
        summary: "Check your spam folder, then ask for a new code after a minute.",
        body: "## Try this\n- Look in your spam or junk folder.\n- Check the email address you typed.\n- Wait a minute, then choose Send a new code.",
      },
      {
        id: "diagnostics",
        title: "What diagnostics are, and why we ask",
        keywords: ["diagnostics", "logs", "errors", "privacy"],
        summary: "Versions and recent error details that help support see what went wrong.",
        body: "## What is sent\n- The app's version, your chips and their versions, connection details and recent error messages.\n## What is never sent\n- Your company's data.",
      },
    ],
  },
];

const fold = (s: string) => s.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();

// Every word must occur somewhere; a word in the title counts 3, in the
// keywords 2, in the summary or body 1. Best first, then in their order.
export function searchArticles(query: string, sections = builtInSections): Article[] {
  const words = fold(query).split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const scored: { a: Article; score: number; at: number }[] = [];
  let at = 0;
  for (const s of sections) {
    for (const a of s.articles) {
      const title = fold(a.title);
      const keys = fold(a.keywords.join(" "));
      const rest = fold(`${a.summary}\n${a.body}`);
      let score = 0;
      let all = true;
      for (const w of words) {
        if (title.includes(w)) score += 3;
        else if (keys.includes(w)) score += 2;
        else if (rest.includes(w)) score += 1;
        else {
          all = false;
          break;
        }
      }
      if (all) scored.push({ a, score, at });
      at++;
    }
  }
  return scored.sort((x, y) => y.score - x.score || x.at - y.at).map((x) => x.a);
}

export type BodyLine = { kind: "heading" | "bullet" | "numbered" | "text"; text: string };
export function bodyLines(body: string): BodyLine[] {
  return body
    .split("\n")
    .filter((l) => l.trim())
    .map((l) => {
      if (l.startsWith("## ")) return { kind: "heading", text: l.slice(3) };
      if (l.startsWith("- ")) return { kind: "bullet", text: l.slice(2) };
      const n = /^\d+\. (.*)$/.exec(l);
      if (n) return { kind: "numbered", text: n[1] };
      return { kind: "text", text: l };
    });
}
