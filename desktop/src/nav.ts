// The five pages, in navigation order, with their icons and subtitles, and the key under which
// the page stores its theme.
import { FileSearch, History, LayoutDashboard, LockKeyhole, Settings2, type LucideIcon } from "lucide-react";

export type PageName = "Dashboard" | "Scans" | "Quarantine" | "Settings" | "History";

export const NAV_ITEMS: readonly { name: PageName; icon: LucideIcon }[] = [
  { name: "Dashboard", icon: LayoutDashboard },
  { name: "Scans", icon: FileSearch },
  { name: "Quarantine", icon: LockKeyhole },
  { name: "Settings", icon: Settings2 },
  { name: "History", icon: History },
];

export const PAGE_SUBTITLES: Record<PageName, string> = {
  Dashboard: "A little less worry. A lot more confidence.",
  Scans: "Choose the right check for your peace of mind.",
  Quarantine: "Potential threats, safely held and under your control.",
  Settings: "Protection that works on your terms.",
  History: "A clear record of what your protection has checked.",
};

/** The one thing the page stores. */
export const THEME_STORAGE_KEY = "quenvor-theme";
