// The round profile button at the top of the rail and its menu: who is
// signed in, "My Profile", and the person's companies to switch between.
import { useEffect, useRef, useState } from "react";
import { switchCompany } from "../../shell/company-switch";
import { friendlyError } from "../../shell/friendly-error";
import { showNotice } from "../../shell/notice";
import { currentUser } from "../../shell/server-client";
import { companyDetail, companyInitial, companyName } from "./company-picker";
import { initials } from "../../sdk/kit/initials";
import { useCloudSession } from "../../sdk/kit/use-store";

export function ProfileMenu({ onProfile }: { onProfile: () => void }) {
  const s = useCloudSession();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", away);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", away);
      document.removeEventListener("keydown", key);
    };
  }, [open]);
  const email = s.email ?? (currentUser()?.includes("@") ? currentUser() : null);
  const display = currentUser() && !currentUser()!.includes("@") ? currentUser() : null;
  const companies = s.status === "signedIn" ? (s.companies ?? []) : [];
  return (
    <div className="profile-menu" ref={box}>
      <button
        type="button"
        className="os-rail__profile"
        title="Profile and company"
        aria-label="Profile and company"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        data-usage="rail.profile"
      >
        {initials(display ?? email)}
      </button>
      {open && (
        <div className="profile-menu__popover" role="menu" aria-label="Profile and company">
          <div className="profile-menu__note">
            <div>{display ?? email ?? "Signed in"}</div>
            {display && email && <div className="profile-menu__email">{email}</div>}
          </div>
          <button
            type="button"
            role="menuitem"
            className="profile-menu__item"
            onClick={() => {
              setOpen(false);
              onProfile();
            }}
          >
            My Profile
          </button>
          {companies.length > 1 && (
            <div role="group" aria-label="Company">
              <div className="profile-menu__section">Company</div>
              {companies.map((c) => (
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={c.org_id === s.activeOrgId}
                  key={c.org_id}
                  className="profile-menu__item"
                  onClick={() => {
                    setOpen(false);
                    switchCompany(c.org_id).catch((e) => showNotice(friendlyError(e)));
                  }}
                >
                  <span className="picker__initial" aria-hidden="true">
                    {companyInitial(c)}
                  </span>
                  <span>
                    {companyName(c)}
                    <span className="picker__detail"> {companyDetail(c)}</span>
                  </span>
                  {c.org_id === s.activeOrgId && <span aria-hidden="true"> ✓</span>}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
