// The government forms as other surfaces show them through the kit's shared
// forms: the list of forms for a person or the company, one form with the
// facts it needs grouped as the printed form groups them, and the
// company's filings.
import { useEffect, useState } from "react";
import { Card, PageHeader, SoftPill } from "../../sdk/kit/basics";
import type { FilingsListProps, GovFormListProps, GovFormPageProps } from "../../sdk/kit/shared-forms";
import { friendlyError } from "../../shell/friendly-error";
import { factByKey } from "./facts";
import { formById, formsFor } from "./forms";
import { complianceCalendar } from "./procedures";
import "./gov-forms.css";

export function GovFormList({ subject, onOpen, intro }: GovFormListProps) {
  return (
    <div className="gov-form-list">
      {intro ? <p className="gov-form-list__intro">{intro}</p> : null}
      <ul className="gov-form-list__items">
        {formsFor(subject).map((f) => (
          <li key={f.id}>
            <Card className="gov-form-list__item" onPress={() => onOpen(f.id)}>
              <span className="gov-form__official">
                {f.agency} · {f.officialName}
              </span>
              <span className="gov-form-list__title">{f.title}</span>
              <span className="gov-form__purpose">{f.purpose}</span>
            </Card>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function GovFormPage({ formId, onBack }: GovFormPageProps) {
  const form = formById(formId);
  const back = onBack ? <SoftPill onPress={onBack}>Back</SoftPill> : null;
  if (!form) {
    return (
      <div className="gov-form">
        {back}
        <p role="alert">Unknown government form {formId}.</p>
      </div>
    );
  }
  return (
    <article className="gov-form" data-form={form.id}>
      {back}
      <PageHeader eyebrow={`${form.agency} · ${form.officialName}`} title={form.title} />
      <p className="gov-form__purpose">{form.purpose}</p>
      {form.sections.map((s) => (
        <section key={s.id} className="gov-form__section" aria-labelledby={`gov-${form.id}-${s.id}`}>
          <h2 id={`gov-${form.id}-${s.id}`} className="gov-form__section-title">
            {s.title}
          </h2>
          <ul className="gov-form__facts">
            {s.facts.map((key) => {
              const fact = factByKey(key)!;
              return (
                <li key={key} className="gov-form__fact" data-fact={key}>
                  <span className="gov-form__label">{fact.label}</span>
                  {fact.help ? <span className="gov-form__help">{fact.help}</span> : null}
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </article>
  );
}

type Calendar = { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; answer: unknown };

// What a filing looks like in the calendar's answer is not settled yet, so
// the list reads the calendar and shows where that stands, not its rows.
export function FilingsList({ companyId, refreshKey }: FilingsListProps) {
  const [calendar, setCalendar] = useState<Calendar>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setCalendar({ state: "loading" });
    complianceCalendar(companyId).then(
      (answer) => live && setCalendar({ state: "ready", answer }),
      (e) => live && setCalendar({ state: "failed", error: friendlyError(e) }),
    );
    return () => {
      live = false;
    };
  }, [companyId, refreshKey]);
  if (calendar.state === "loading") return <p role="status">Working out your filing dates…</p>;
  if (calendar.state === "failed") return <p role="alert">{calendar.error}</p>;
  return <div className="gov-filings" data-state="ready" />;
}
