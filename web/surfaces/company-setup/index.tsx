// Not built yet: the gate computes this overlay; nothing shows until it lands.
export function CompanySetupOverlay() {
  return null;
}
