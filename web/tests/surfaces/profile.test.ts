// The profile page's rules as tables: what a save sends, the password
// rule, the pay-details form and the line about a pay-details request.
import { describe, expect, it } from "vitest";
import { ageOn, passwordProblem, payBody, payCheck, payLine, saveRecord, type PayFields, type ProfileEdits } from "../../surfaces/profile/record";

const before = { id: "ana", displayName: "Ana", title: "Lead", status: "old", personalEmail: "ana@home.test" };
const edits = (e: Partial<ProfileEdits> = {}): ProfileEdits => ({
  displayName: "Ana",
  status: "",
  interests: "",
  desiredToLearn: "",
  portfolioUrl: "",
  personalEmail: "ana@home.test",
  avatarRef: null,
  photos: [],
  ...e,
});

describe("saving the profile", () => {
  it("sends the whole record: the id for a blank name, texts trimmed or left out, pictures only when there are some", () => {
    expect(saveRecord(before, edits({ displayName: "  ", interests: " rigging ", status: "   " }), true)).toEqual({
      id: "ana",
      displayName: "ana",
      title: "Lead",
      interests: "rigging",
    });
    const seven = Array.from({ length: 7 }, (_, i) => `data:image/jpeg;base64,${i}`);
    expect((saveRecord(before, edits({ photos: seven }), false).photos as string[]).length).toBe(6);
  });

  it.each([
    ["ana@home.test", true, undefined],
    [" ana@new.test ", true, "ana@new.test"],
    ["ana@new.test", false, undefined], // team servers keep no personal e-mail here
  ])("personal e-mail %j (cloud %s) sends %j", (email, cloud, want) => {
    expect(saveRecord(before, edits({ personalEmail: email }), cloud).personalEmail).toBe(want);
  });
});

describe("rules", () => {
  it.each([
    ["abc", "New password must be at least 4 characters."],
    ["abcd", null],
  ])("password %j", (p, want) => expect(passwordProblem(p)).toBe(want));

  const pay = (f: Partial<PayFields>): PayFields => ({ bankName: "", branch: "", accountNumber: "", nisNumber: "", birNumber: "", ...f });
  it.each([
    [pay({}), { ready: false, pairHint: false }],
    [pay({ accountNumber: "123" }), { ready: false, pairHint: true }],
    [pay({ bankName: "Republic" }), { ready: false, pairHint: true }],
    [pay({ bankName: "Republic", accountNumber: "123" }), { ready: true, pairHint: false }],
    [pay({ nisNumber: "9" }), { ready: true, pairHint: false }],
  ])("pay form %j", (f, want) => expect(payCheck(f)).toEqual(want));

  it("sends the bank only with an account number, and the optional numbers only when given", () => {
    expect(payBody(pay({ bankName: " Republic ", accountNumber: " 123 ", birNumber: "77" }))).toEqual({
      bank: { bankName: "Republic", accountNumber: "123" },
      birNumber: "77",
    });
  });

  it.each([
    [{ status: "pending", hasBank: true, bankName: "Republic", bankLast4: "4321", hasNis: true }, "Sent to HR: Republic account ending 4321, NIS number."],
    [{ status: "approved", hasBir: true }, "In payroll: BIR file number."],
    [{ status: "declined", hasBank: true, bankLast4: "1111" }, "Sent back by HR: Bank account ending 1111."],
    [{ status: "weird", hasNis: true }, "Sent to HR: NIS number."],
  ])("request %j", (r, want) => expect(payLine(r)).toBe(want));

  it("counts whole years of age", () => {
    expect([ageOn("1990-02-10", new Date(2026, 1, 10)), ageOn("1990-02-11", new Date(2026, 1, 10))]).toEqual([36, 35]);
  });
});
