// The steps of a company's set-up, and the chips a company picks from when
// it is set up, with their names, blurbs and categories. Company set-up shows them; the notification panel
// names a group of a chip that is not installed here by this list.
export interface SetupChip {
  id: string;
  label: string;
  blurb: string;
  includes: string[];
  category: "work" | "people" | "money" | "files" | "studio";
  // The kit's icon its card shows.
  icon: string;
}
const icons: Record<string, string> = {
  flow: "grid", wiki: "book", events: "calendar", graph: "link", m365: "chat", hr: "people", "org-chart": "chart", papers: "file",
  bookkeeping: "briefcase", vault: "cube", mediagrab: "image", portfolio: "star", toolbox: "tool", unreal: "game", "maya-bridge": "squareStack3d",
};
const chip = (id: string, label: string, blurb: string, includes: string, category: SetupChip["category"]): SetupChip => ({
  id,
  label,
  blurb,
  includes: includes.split("; "),
  category,
  icon: icons[id] ?? "box",
});
export const setupChips: SetupChip[] = [
  chip("flow", "Spaces", "Projects, tasks and docs for the whole team.", "Boards and lists; Docs; Time tracking", "work"),
  chip("wiki", "Wiki", "The team's knowledge base.", "Books and pages; Search; Sharing by team", "work"),
  chip("events", "Events", "Company events and RSVPs.", "Calendar; RSVPs; Reminders", "work"),
  chip("graph", "Graph", "A map of how your docs and images connect.", "Linked docs; Visual map", "work"),
  chip("m365", "Microsoft 365", "Outlook mail alongside your work.", "Mail; Calendar", "work"),
  chip("hr", "HR", "Leave, schedules, reviews and payslips.", "Leave requests; Reviews; Payslips", "people"),
  chip("org-chart", "Org Chart", "Who's who, team by team.", "Teams; Reporting lines", "people"),
  chip("papers", "Papers", "Joining and leaving: checklists and sign-off.", "Onboarding; Offboarding; Sign-off", "people"),
  chip("bookkeeping", "Bookkeeping", "Accounts, invoices, VAT and payroll.", "Invoices and bills; VAT returns; Payroll", "money"),
  chip("vault", "Vault", "Your asset library: 3D, 2D and materials, with review.", "Asset library; Versions; Review", "files"),
  chip("mediagrab", "Media Grab", "Save reference video and audio.", "Clip saving; Reference boards", "files"),
  chip("portfolio", "Portfolio Review", "People share work; leads review and score it.", "Submissions; Scoring", "files"),
  chip("toolbox", "Toolbox", "Scripts, DCC plugins and studio utilities.", "Maya scripts; DCC plugins", "studio"),
  chip("unreal", "Unreal Engine", "Work with a live Unreal session.", "Send to Tovel; Live link", "studio"),
  chip("maya-bridge", "Maya Bridge", "Work with a live Maya session.", "Send to Tovel; Live link", "studio"),
];
export const chipCategories = [
  { id: "work", label: "Work and knowledge" },
  { id: "people", label: "People" },
  { id: "money", label: "Money" },
  { id: "files", label: "Files and media" },
  { id: "studio", label: "Studio tools" },
] as const;

// The set-up's steps in order, with their labels; Home names a skipped one
// by its label.
export const setupSteps = [
  { key: "welcome", label: "Welcome", skippable: false },
  { key: "company", label: "Company", skippable: false },
  { key: "you", label: "You", skippable: true },
  { key: "teams", label: "Teams", skippable: true },
  { key: "chips", label: "Chips", skippable: true },
  { key: "domain", label: "Domain & joining", skippable: true },
  { key: "details", label: "Company details", skippable: true },
  { key: "invite", label: "Invite your team", skippable: true },
  { key: "done", label: "Done", skippable: false },
] as const;
