// The round profile button at the top of the rail and its menu: who is
// signed in, "My Profile", and the person's companies to switch between.
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { switchCompany } from "../../shell/company-switch";
import { friendlyError } from "../../shell/friendly-error";
import { showNotice } from "../../shell/notice";
import { companyDetail, companyInitial, companyName } from "./company-picker";
import { initials } from "../../sdk/kit/initials";
import { useCloudSession } from "../../sdk/kit/use-store";
import { Icon } from "../../sdk/kit/icons";
import { useMenuFocus } from "../../sdk/kit/menu-focus";
import { currentUser, isLoggedIn, onLogin, onLogout } from "../../shell/server-client";
import { OWN_RECORD_CHANGED, ownName, readOwnRecord } from "../../shell/own-record";

// The signed-in person's own record, for the button's photo and name; read
// again on every sign-in, sign-out, company change and change of the record.
function useOwnRecord(company: string | null): Record<string, unknown> | null {
  const [tick, setTick] = useState(0);
  const [me, setMe] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    const bump = () => setTick((n) => n + 1);
    const offs = [onLogin(bump), onLogout(bump)];
    window.addEventListener(OWN_RECORD_CHANGED, bump);
    return () => {
      offs.forEach((f) => f());
      window.removeEventListener(OWN_RECORD_CHANGED, bump);
    };
  }, []);
  useEffect(() => {
    let live = true;
    if (!isLoggedIn() && !company) {
      setMe(null);
      return;
    }
    void readOwnRecord(currentUser()).then((r) => live && setMe(r));
    return () => {
      live = false;
    };
  }, [tick, company]);
  return me;
}

export function ProfileMenu({ onProfile }: { onProfile: () => void }) {
  const s = useCloudSession();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useMenuFocus(open, close, button, pop);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  // Placed as it opens, so that the menu is there, visible, for its first
  // item to take focus.
  const place = () => {
    const r = box.current?.getBoundingClientRect();
    if (r) setAt({ left: r.right + 8, top: r.top });
  };
  useEffect(() => {
    if (!open) return;
    // The rail clips what overflows it, so the menu is drawn on the page,
    // beside the button.
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open]);
  const own = useOwnRecord(s.status === "signedIn" ? s.activeOrgId : null);
  const email = s.email ?? (currentUser()?.includes("@") ? currentUser() : null);
  const login = currentUser();
  const display = own ? ownName(own, login) : login && !login.includes("@") ? login : null;
  const photo = typeof own?.avatarRef === "string" && own.avatarRef ? own.avatarRef : null;
  const letters = initials(display ?? email);
  const companies = s.status === "signedIn" ? (s.companies ?? []) : [];
  return (
    <div className="profile-menu" ref={box}>
      {/* No tooltip while the menu is open: it would cover the menu. */}
      <button
        type="button"
        ref={button}
        className="os-rail__profile"
        title={open ? undefined : "Profile and company"}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          if (!open) place();
          setOpen(!open);
        }}
        data-usage="rail.profile"
      >
        <span aria-hidden="true" className="os-rail__face">
          {photo ? <img className="os-rail__photo" src={photo} alt="" /> : letters !== "?" ? letters : <Icon name="person" />}
        </span>
        <span className="visually-hidden">Profile and company</span>
      </button>
      {open && createPortal(
        <div
          className="profile-menu__popover"
          role="menu"
          aria-label="Profile and company"
          ref={pop}
          style={at ? { position: "fixed", left: at.left, top: at.top } : { position: "fixed", visibility: "hidden" }}
        >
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
        </div>,
        document.body,
      )}
    </div>
  );
}
