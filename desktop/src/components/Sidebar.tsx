// The sidebar: the mark, the navigation with the quarantine count, the privacy note, the version.
import { LockKeyhole } from "lucide-react";
import { NAV_ITEMS, type PageName } from "../nav";
import { BrandMark } from "./BrandMark";
import { visible_string } from "../rules/visible_text";

export interface SidebarProps {
  page: PageName;
  set_page: (page: PageName) => void;
  /** Number of quarantine entries, or null while no status is held. */
  quarantine_count: number | null;
  version: string;
}

export function Sidebar({ page, set_page, quarantine_count, version }: SidebarProps) {
  return (
    <aside className="sidebar">
      <BrandMark />
      <div className="workspace-tag">
        <span className="tiny-dot" /> PERSONAL PROTECTION
      </div>
      <nav aria-label="Main navigation">
        {NAV_ITEMS.map(({ name, icon: Icon }) => {
          const selected = name === page;
          return (
            <button
              key={name}
              type="button"
              className={selected ? "nav-item selected" : "nav-item"}
              aria-current={selected ? "page" : undefined}
              aria-label={name}
              onClick={() => set_page(name)}
            >
              <Icon size={19} />
              <span>{name}</span>
              {name === "Quarantine" && quarantine_count !== null && quarantine_count > 0 && (
                <span className="nav-count">{quarantine_count}</span>
              )}
            </button>
          );
        })}
      </nav>
      <div className="sidebar-bottom">
        <div className="privacy-note">
          <LockKeyhole size={19} />
          <div>
            Your privacy. Always.
            <small>No telemetry. No compromises.</small>
          </div>
        </div>
        {/* One run of text: the line is a flex row, so a marker element would stand apart. */}
        <span className="version">Quenvor v{visible_string(version)}</span>
      </div>
    </aside>
  );
}
