// The kinds of company a cloud company can be: asked in company set-up and
// in the company details form, stored as `legal_form`.
export const companyTypes = [
  { id: "sole_trader", label: "Sole trader (self-employed)", explainer: "One person owns the business and is taxed on its profit personally." },
  { id: "partnership", label: "Partnership", explainer: "Two or more people own the business together and share the profit." },
  { id: "private_company", label: "Limited liability company (Ltd)", explainer: "A private company registered with the Companies Registry; it pays corporation tax." },
  { id: "public_company", label: "Public company", explainer: "A company whose shares can be offered to the public." },
  { id: "npo", label: "NGO, non-profit or charity", explainer: "Registered under the Non-Profit Organisations Act; may also be a non-profit company." },
  { id: "other", label: "Other", explainer: "Something else, such as a co-operative or a branch of a foreign company." },
] as const;
