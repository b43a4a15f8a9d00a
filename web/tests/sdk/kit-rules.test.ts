// The data rules of the UI kit's widgets and of the catalogue's
// presentation overrides.
import { describe, expect, it } from "vitest";
import { applyMention, docTitle, embeddable, mentionAt, mentionOffers, searchTitles } from "../../sdk/kit/rules";

const members = [
  { id: "ana.k", name: "Ana Kovač" },
  { id: "bo", name: "Bo Lind" },
  { id: "cara", name: "Cara Anand" },
  ...Array.from({ length: 8 }, (_, i) => ({ id: `an${i}`, name: `Person ${i}` })),
];

describe("mentions", () => {
  it.each([
    ["@an", 3, { start: 0, query: "an" }],
    ["hi @Bo", 6, { start: 3, query: "Bo" }],
    ["hi @ana.k-x_1", 13, { start: 3, query: "ana.k-x_1" }],
    ["mail a@b", 8, null],
    ["@an more", 8, null],
    ["x\n@", 3, { start: 2, query: "" }],
    ["@an more", 3, { start: 0, query: "an" }],
  ])("%j with the caret at %i", (text, caret, want) => {
    expect(mentionAt(text, caret)).toEqual(want);
  });

  it("offers at most six members matching the name or id, ignoring case", () => {
    expect(mentionOffers(members, "AN").map((m) => m.id)).toEqual(["ana.k", "cara", "an0", "an1", "an2", "an3"]);
    expect(mentionOffers(members, "lind").map((m) => m.id)).toEqual(["bo"]);
  });

  it("replaces the typed part by the id and one blank, caret after it", () => {
    expect(applyMention("see @an today", 7, "ana.k")).toEqual({ text: "see @ana.k  today", caret: 11 });
    expect(applyMention("no mention", 10, "bo")).toBeNull();
  });
});

describe("embeddable documents", () => {
  const host = { plugin: "vault", collection: "assets", docId: "self" };
  const src = { plugin: "vault", collection: "assets" };
  const docs = [
    { id: "self", body: { title: "Me" }, acl: { mode: "team" } },
    { id: "team", body: { title: "  Team brief " }, acl: { mode: "team" } },
    { id: "gone", body: { title: "Old", deletedAt: "2026-01-01" }, acl: { mode: "team" } },
    { id: "ws1", body: { name: "In one" }, acl: { mode: "workspace", workspaceId: "w1" } },
    { id: "ws2", body: { label: "In two" }, acl: { mode: "workspace", workspaceId: "w2" } },
    { id: "loose", body: { title: "  " }, acl: { mode: "private" } },
  ];
  it.each([
    ["with a workspace", "w1", ["team", "ws1"]],
    ["without one", null, ["team", "loose"]],
  ])("%s", (_, ws, want) => {
    expect(embeddable(docs, src, host, ws).map((d) => d.id)).toEqual(want);
  });
  it("titles and searches by the body's title, name or label", () => {
    expect(docs.map((d) => docTitle(d.body))).toEqual(["Me", "Team brief", "Old", "In one", "In two", "Untitled"]);
    expect(searchTitles(docs, " in ").map((d) => d.id)).toEqual(["ws1", "ws2"]);
  });
});
