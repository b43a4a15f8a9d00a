// The one table through which the frame reaches the surfaces: each is a lazy
// import, so every surface is its own chunk and the first paint carries none.
// A surface's chunk can be fetched ahead (`preload`), before it is shown.
import { lazy } from "react";
import { preloadable } from "../../sdk/kit/preloadable";
import { provideSignInScreen } from "../../sdk/kit/surface-gate";
import { provideSharedForms } from "../../sdk/kit/shared-forms";
import { registerBuiltInChip } from "../../sdk/chip-registry";
import { COMPANY_ADMIN_MODULE } from "../../sdk/navigation";
import { setLetterheadLoader } from "../../sdk/sdk";

export const SignInScreen = preloadable(() => import("../sign-in").then((m) => ({ default: m.SignInScreen })));
export const StepUpDialog = lazy(() => import("../sign-in/step-up-dialog").then((m) => ({ default: m.StepUpDialog })));

// The hub opens on Home with Home's first reads in, so that it renders once,
// whole, rather than once bare and again per answer.
export const HomeSurface = preloadable(() => import("../home").then((m) => ({ default: m.HomeSurface, settled: m.homeFirstData })));
export const ChipsSurface = preloadable(() => import("../chips").then((m) => ({ default: m.ChipsSurface })));
export const ProfileSurface = preloadable(() => import("../profile").then((m) => ({ default: m.ProfileSurface })));
export const HelpSurface = preloadable(() => import("../help").then((m) => ({ default: m.HelpSurface })));
export const SupportDialog = lazy(() => import("../help/forms").then((m) => ({ default: m.SupportDialog })));
export const NoticeBar = lazy(() => import("../help/notice-bar").then((m) => ({ default: m.NoticeBar })));
export const NotificationPanel = lazy(() => import("../notifications").then((m) => ({ default: m.NotificationPanel })));
export const SettingsSurface = preloadable(() => import("../settings").then((m) => ({ default: m.SettingsSurface })));
export const FirstRunOverlay = lazy(() => import("../first-run").then((m) => ({ default: m.FirstRunOverlay })));
export const CompanySetupOverlay = lazy(() => import("../company-setup").then((m) => ({ default: m.CompanySetupOverlay })));

// Pointed at, Company Admin also asks for its roster, from a small module
// of its own so that the reads go out while the view's code is on its way.
export const CompanyAdmin = preloadable(() => import("../company-admin").then((m) => ({ default: m.CompanyAdmin })), {
  ahead: () => void import("../company-admin/ahead").then((m) => m.aheadOfOpening(), () => {}),
});

// Company Admin is the shell's own module: a role-gated tile, and a tab
// that shows only when pinned.
registerBuiltInChip({
  id: COMPANY_ADMIN_MODULE,
  label: "Company Admin",
  manifestLabel: "Company Admin",
  baseIcon: "shieldCheck",
  subtitle: "People, teams, roles & chips",
  roleGated: true,
  minCoreProtocol: "0.5.0",
  order: 46,
  eyebrow: "Admin",
  baseTier: "giga",
  frameless: true,
  detailClass: "chip-view--studioadmin",
  tab: { label: "Company Admin", order: 351, pinOnly: true },
  View: CompanyAdmin,
});

// Chips print on the company's letterhead even before Company Admin has
// been opened; the letterhead module loads on the first ask.
setLetterheadLoader(() => import("../company-admin/sections/letterhead").then((m) => m.printLetterhead()));

provideSignInScreen(SignInScreen);
provideSharedForms({
  CompanyDetailsForm: lazy(() => import("../company-details").then((m) => ({ default: m.CompanyDetailsForm }))),
  GovFormList: lazy(() => import("../gov-forms").then((m) => ({ default: m.GovFormList }))),
  GovFormPage: lazy(() => import("../gov-forms").then((m) => ({ default: m.GovFormPage }))),
  FilingsList: lazy(() => import("../gov-forms").then((m) => ({ default: m.FilingsList }))),
});
