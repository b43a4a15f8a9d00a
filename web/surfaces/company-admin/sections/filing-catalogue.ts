// The filing obligations this program knows a government form for, and the
// names those forms are shown under.
export const filingForms: Readonly<Record<string, string>> = Object.freeze({
  "tt.rgd.annual_return": "tt.rgd.form28",
});

export const formLabel = (id: string) => (id === "tt.rgd.form28" ? "Annual return (Form 28)" : id);
