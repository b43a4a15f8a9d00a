// The hub's service notice bar: the active company's notice until this
// version of it is dismissed for the session.
import { useState } from "react";
import { accountState } from "../../shell/account-state";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import "./help.css";
import { asNotice, dismissedKey, noticeStyle, noticeText, noticeVersion, type ServiceNotice } from "./notice";

function readDismissed(): string | null {
  try {
    return sessionStorage.getItem(dismissedKey);
  } catch {
    return null;
  }
}

// The notice of the active company, if any.
export function useActiveNotice(): ServiceNotice | null {
  const state = useCell(accountState);
  const session = useCloudSession();
  const c = state?.state.company;
  if (!c || (session.activeOrgId && c.orgId !== session.activeOrgId)) return null;
  return asNotice(c.notice);
}

export const personZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone;

export function NoticeBar() {
  const notice = useActiveNotice();
  const [dismissed, setDismissed] = useState(readDismissed);
  if (!notice || dismissed === noticeVersion(notice)) return null;
  return (
    <div className={`notice-bar notice-bar--${noticeStyle(notice)}`} role="status" aria-label="Service notice">
      <span>{noticeText(notice, personZone())}</span>
      <button
        type="button"
        className="btn btn--link"
        onClick={() => {
          const v = noticeVersion(notice);
          try {
            sessionStorage.setItem(dismissedKey, v);
          } catch {
            // dismissed for this page only
          }
          setDismissed(v);
        }}
      >
        Dismiss
      </button>
    </div>
  );
}
