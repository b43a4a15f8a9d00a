// The page of a chip window: one chip, its view or its own Window export.
import { useEffect } from "react";
import { chipById, chipRegistry } from "../../sdk/chip-registry";
import { openChipRoute } from "../../sdk/chip-routes";
import type { ChipWindowParams } from "../../sdk/chip-window";
import { onEvent } from "../../shell/engine";
import { api } from "../../shell/engine-api";
import { isEnabled } from "../../sdk/chip-registry";
import { focusRoute, registerShellNavigator } from "../../sdk/navigation";
import { showNotice } from "../../shell/notice";
import { genieRequest } from "../../shell/genie-request";
import { cloudSession } from "../../shell/session";
import { ErrorBoundary } from "../../sdk/kit/error-boundary";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import type { ChipEntry } from "../../sdk/chip-registry";
import { cachedCatalogue, pairedFileServerOf } from "../../sdk/catalogue";
import { pairedFileServerUrl } from "../../shell/cells";

function Loading() {
  return <div className="chip-window__loading">Loading…</div>;
}

// The chip's page header, as the main window draws it: the eyebrow, the
// tile's label, then its subtitle or header hint.
function ChipHeader({ chip }: { chip: ChipEntry }) {
  const line = chip.subtitle || chip.headerHint;
  return (
    <header className="kit-page-header chip-window__head">
      <div>
        {chip.eyebrow ? <div className="kit-eyebrow">{chip.eyebrow}</div> : null}
        <h1 className="kit-page-header__title">{chip.label}</h1>
        {line ? <p style={{ margin: "4px 0 0", color: "var(--muted)" }}>{line}</p> : null}
      </div>
    </header>
  );
}

export function ChipWindowPage({ params }: { params: ChipWindowParams }) {
  useCell(chipRegistry);
  const s = useCloudSession();
  useEffect(() => cloudSession.start(), []);
  // This window syncs no catalogue: the company file server it pairs is the
  // cached catalogue's, read again on a company change and on focus.
  useEffect(() => {
    const track = () => pairedFileServerUrl.set(pairedFileServerOf(cachedCatalogue()));
    track();
    let company = cloudSession.current().activeOrgId;
    const off = cloudSession.subscribe((st) => {
      if (st.activeOrgId !== company) track();
      company = st.activeOrgId;
    });
    window.addEventListener("focus", track);
    return () => {
      off();
      window.removeEventListener("focus", track);
    };
  }, []);
  const chip = chipById(params.plugin);
  // This window has no hub: a core target is opened by the main window.
  useEffect(
    () =>
      registerShellNavigator({
        openCore: (surface) => void api.hubOpenSurface(surface).catch(() => {}),
        openChipInline: () => {},
        isEnabled,
        notice: showNotice,
        chipLabel: (id) => {
          const c = chipById(id);
          return c ? { tile: c.label, manifest: c.manifestLabel ?? null } : null;
        },
        // Another chip opens in a window of its own, from the pressed control.
        openChip: (id, route) => {
          const c = chipById(id);
          if (c) void api.chipWindowOpen(c.id, c.label, route ?? c.route ?? null, genieRequest()).catch(() => {});
        },
      }),
    [],
  );
  useEffect(() => {
    if (chip && params.surface === "chip" && chip.entries !== undefined) document.title = chip.label;
  }, [chip, params.surface]);
  // The window's first route goes to the chip as a chip route, and focus
  // follows it.
  useEffect(() => {
    const route = params.params.route;
    if (params.surface === "chip" && typeof route === "string" && route) {
      openChipRoute(params.plugin, route, { byShell: true });
      focusRoute();
    }
  }, [params.plugin, params.surface, params.params.route]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void onEvent<{ chipId?: unknown; route?: unknown }>("tovel-chip-route", (e) => {
      if (e?.chipId === params.plugin && typeof e.route === "string") {
        window.dispatchEvent(new CustomEvent("tovel:chip-route", { detail: { chipId: params.plugin, route: e.route } }));
        focusRoute();
      }
    }).then((f) => {
      if (gone) f();
      else off = f;
    });
    return () => {
      gone = true;
      off?.();
    };
  }, [params.plugin]);
  const settled = s.status !== "unknown" && (s.status !== "signedIn" || s.companies !== null || s.loadError !== null);
  if (!settled || !chip) return <Loading />;
  // A chip has a tile exactly when its entries were read from one.
  const hasTile = chip.entries !== undefined;
  let view;
  if (params.surface === "chip" && hasTile) view = chip.TabView ? <chip.TabView /> : <chip.View route={params.params.route} />;
  else if (params.surface !== "chip" && chip.WindowView) view = <chip.WindowView {...params.params} />;
  else return <Loading />;
  return (
    <div className="chip-window">
      {params.surface === "chip" && !chip.bare && <ChipHeader chip={chip} />}
      <ErrorBoundary label={chip.id}>{view}</ErrorBoundary>
    </div>
  );
}
