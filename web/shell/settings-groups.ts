// The seven groups of Settings, in their order: the Settings surface shows
// them, and the usage view names the Settings pages people opened by their
// labels (the counters hold the ids).

export interface SettingsGroup {
  id: string;
  label: string;
  icon: string;
  summary: string;
  subtitle: string;
}

export const settingsGroups: SettingsGroup[] = [
  { id: "appearance", label: "Appearance", icon: "paintbrush", summary: "Theme, colour, background, font and size", subtitle: "Make the app look the way you like." },
  { id: "notifications", label: "Notifications", icon: "bell", summary: "Which chips can reach your bell", subtitle: "Choose which chips can reach the bell." },
  { id: "general", label: "General", icon: "settings", summary: "Opening chips, starting up, the welcome tour", subtitle: "How the app opens and behaves." },
  { id: "privacy", label: "Privacy & data", icon: "shield", summary: "Your data, usage data and Trash", subtitle: "Where your data lives, what is shared, and what you deleted." },
  {
    id: "aiassistants",
    label: "AI assistants",
    icon: "sparkles",
    summary: "Connect ChatGPT or Claude to your account",
    subtitle: "Use ChatGPT or Claude with your account. It works as you, with your own access.",
  },
  { id: "connections", label: "Connections", icon: "link", summary: "Tools, AI agents, VPN and local chips", subtitle: "Connect the desktop app to tools and networks on this computer." },
  { id: "about", label: "About", icon: "infoCircle", summary: "Version, updates and this computer", subtitle: "Which version you have, and the machine it runs on." },
];

export const settingsGroupLabel = (id: string) => settingsGroups.find((g) => g.id === id)?.label;
