// The dashboard's hero: the file monitor's state, the quick scan and the shield scene.
import { ArrowRight, Check, ChevronRight, CircleHelp, LockKeyhole, Shield, Zap } from "lucide-react";
import { useRef } from "react";
import type { HeroState } from "../../rules/hero";
import { use_stepped_motion } from "../../stepped_motion";

export interface DashboardHeroProps {
  hero: HeroState;
  quick_scan_disabled: boolean;
  quick_scan: () => void;
  explore: () => void;
}

export function DashboardHero({ hero, quick_scan_disabled, quick_scan, explore }: DashboardHeroProps) {
  const turning_ring = useRef<HTMLDivElement>(null);
  use_stepped_motion(turning_ring);
  return (
    <section className={`protection-hero ${hero.className}`}>
      <div className="hero-copy">
        <div className="status-label">
          <span className="tiny-dot" />
          {hero.label}
        </div>
        <h2>{hero.title}</h2>
        <p>{hero.message}</p>
        <div className="hero-actions">
          <button type="button" className="button primary" disabled={quick_scan_disabled} onClick={quick_scan}>
            <Zap size={17} />
            Run quick scan <ArrowRight size={16} />
          </button>
          <button type="button" className="text-button" onClick={explore}>
            Explore scan options <ChevronRight size={15} />
          </button>
        </div>
      </div>
      <div className="shield-scene" aria-hidden="true">
        <div className="orbit orbit-one" />
        <div className="orbit orbit-two" ref={turning_ring} />
        <div className="shield-grid" />
        <div className="big-shield">
          <Shield size={155} strokeWidth={0.8} />
          {hero.className === "active" ? (
            <Check size={59} strokeWidth={2.5} />
          ) : (
            <CircleHelp size={59} strokeWidth={1.5} />
          )}
        </div>
        <span className="shield-spark s1" />
        <span className="shield-spark s2" />
        <span className="shield-spark s3" />
        <div className="secure-chip">
          <LockKeyhole size={13} /> LOCAL. PRIVATE. YOURS.
        </div>
      </div>
    </section>
  );
}
