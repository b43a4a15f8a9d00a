// Values built into the web interface. The desktop program answers the same
// ones through get_host_config; a plain web page has only these.
export const productName = "Tovel";
export const engineEventName = "engine-event";
export const appUpdateProgressEvent = "appUpdateProgress";
export const defaultServerUrl: string =
  (import.meta.env?.VITE_TOVEL_DEFAULT_SERVER_URL as string | undefined) ?? "http://tovel-server.studio.example:8787";
// The company sign-up page (invitation links, "Create a company"); the
// desktop program answers its own through get_host_config.
export const cloudSignupUrl: string =
  (import.meta.env?.VITE_TOVEL_CLOUD_SIGNUP_URL as string | undefined) ?? "https://www.tovel.example/signup";
