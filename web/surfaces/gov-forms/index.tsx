// The government forms as other surfaces show them through the kit's shared
// forms: the list of forms for a person or the company, one form with the
// facts it needs grouped as the printed form groups them, and the
// company's filings.
import { useEffect, useState } from "react";
import { Card, SoftPill } from "../../sdk/kit/basics";
import { loadCompanyDetails, type FilingsListProps, type GovFormListProps } from "../../sdk/kit/shared-forms";
import { friendlyError } from "../../shell/friendly-error";
import { formById, formsFor } from "./forms";
import { complianceCalendar } from "./procedures";
import { daysUntil, dueDateText, filingWhen, missingDetailAdvice, nextFilings, noFilingsText, readCalendar, type Filing } from "./filings";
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

export { GovFormPage } from "./page";

type Calendar =
  | { state: "loading" }
  | { state: "failed"; error: string }
  | { state: "ready"; filings: Filing[]; advice: string | null };

// The calendar first; only an empty one needs the company profile, to say
// which missing detail keeps the calendar from working out a filing. A
// profile that cannot be read only loses that advice.
async function readFilings(companyId: string): Promise<{ filings: Filing[]; advice: string | null }> {
  const filings = readCalendar(await complianceCalendar(companyId));
  if (filings.length) return { filings, advice: null };
  const profile = await loadCompanyDetails(companyId).then(
    (r) => r.profile,
    () => null,
  );
  return { filings, advice: missingDetailAdvice(profile) };
}

export function FilingsList({ companyId, refreshKey, compact, formFor, onFill }: FilingsListProps) {
  const [calendar, setCalendar] = useState<Calendar>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setCalendar({ state: "loading" });
    readFilings(companyId).then(
      (r) => live && setCalendar({ state: "ready", ...r }),
      (e) => live && setCalendar({ state: "failed", error: friendlyError(e) }),
    );
    return () => {
      live = false;
    };
  }, [companyId, refreshKey, attempt]);
  if (calendar.state === "loading") return <p className="gov-filings__note" role="status">Working out your filing dates…</p>;
  if (calendar.state === "failed") {
    // The short form is Home's widget, which words a failed load as every
    // widget of Home does.
    return (
      <div className="gov-filings" data-state="failed">
        <p role="alert">{compact ? "Couldn't load this" : calendar.error}</p>
        <SoftPill onPress={() => setAttempt((n) => n + 1)}>{compact ? "Retry" : "Try again"}</SoftPill>
      </div>
    );
  }
  if (!calendar.filings.length) {
    return (
      <p className="gov-filings__note" data-state="empty">
        {calendar.advice ?? noFilingsText}
      </p>
    );
  }
  const now = Date.now();
  return (
    <ul className="gov-filings" data-state="ready">
      {nextFilings(calendar.filings, compact).map((f) => {
        const form = formFor?.[f.obligationId];
        const definition = form ? formById(form) : undefined;
        const days = daysUntil(f, now);
        return (
          <li key={`${f.obligationId} ${f.dueDate}`} className="gov-filings__item" data-overdue={days < 0 ? "" : undefined}>
            <span className="gov-filings__date">{dueDateText(f)}</span>
            <span className="gov-filings__name">{f.name}</span>
            <span className="gov-filings__when">{filingWhen(days)}</span>
            {form && onFill ? (
              <SoftPill onPress={() => onFill(form)} data-usage="filings.fill">
                {definition ? `Fill ${definition.officialName}` : "Fill the form"}
              </SoftPill>
            ) : null}
          </li>
        );
      })}
    </ul>
  );
}
