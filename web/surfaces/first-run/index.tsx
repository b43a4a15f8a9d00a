// Not built yet: the gate computes this overlay; nothing shows until it lands.
// `passwordOnly`: an onboarded member who must only replace an issued password.
export function FirstRunOverlay(_: { passwordOnly: boolean }) {
  return null;
}
