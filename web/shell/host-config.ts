// Values of the product configuration that the desktop program answers
// through get_host_config; a plain web page falls back to the built-in ones.
import { cloudSignupUrl } from "./config";
import { callEngine, hasEngine } from "./engine";

let host: Promise<Record<string, unknown> | null> | null = null;

function hostConfig(): Promise<Record<string, unknown> | null> {
  if (!hasEngine()) return Promise.resolve(null);
  host ??= callEngine<Record<string, unknown>>("get_host_config").catch(() => {
    host = null;
    return null;
  });
  return host;
}

// The product configuration itself, which the program answers under
// `appConfig`; null in a plain web page or when the answer has none.
export async function hostAppConfig(): Promise<Record<string, unknown> | null> {
  const a = (await hostConfig())?.appConfig;
  return a && typeof a === "object" && !Array.isArray(a) ? (a as Record<string, unknown>) : null;
}

// The company sign-up page, without trailing slashes.
export async function signUpUrl(): Promise<string> {
  const c = await hostAppConfig();
  const v = typeof c?.cloudSignupUrl === "string" && c.cloudSignupUrl.trim() ? c.cloudSignupUrl : cloudSignupUrl;
  return v.trim().replace(/\/+$/, "");
}
