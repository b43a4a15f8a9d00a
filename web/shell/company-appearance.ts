// Asking for the company's appearance to be read again at once (after an
// admin saved the company background). The appearance service that applies
// it hands in how; until it does, asking does nothing.
let refresher: () => Promise<void> = async () => {};

export function provideCompanyAppearanceRefresh(fn: () => Promise<void>) {
  refresher = fn;
}

export function refreshCompanyAppearance(): Promise<void> {
  return refresher().catch(() => {});
}
