// The footer under every page: that files stay on this device, and the slogan.
import { LockKeyhole } from "lucide-react";

export function AppFooter() {
  return (
    <footer className="app-footer">
      <span>
        <LockKeyhole size={12} /> Your files never leave this device.
      </span>
      <span>Unbreakable Protection. Zero Cost. Built with C++.</span>
    </footer>
  );
}
