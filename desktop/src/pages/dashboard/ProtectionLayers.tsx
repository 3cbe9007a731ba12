// The dashboard's protection layers: file monitoring, signatures and heuristics, on or off.
import { Activity, CheckCheck, CircleHelp, Cpu, FileSearch, Pause } from "lucide-react";
import type { ReactNode } from "react";
import { signature_layer_text } from "../../rules/dashboard_rules";
import type { ServiceStatus } from "../../types";

interface ProtectionLayerRowProps {
  icon: ReactNode;
  title: string;
  description: string;
  enabled: boolean;
}

/** A protection layer; its state shows only as an icon and a class, never as text. */
function ProtectionLayerRow({ icon, title, description, enabled }: ProtectionLayerRowProps) {
  return (
    <div className="layer">
      <span className="layer-icon">{icon}</span>
      <div>
        <h4>{title}</h4>
        <p>{description}</p>
      </div>
      <span className={enabled ? "layer-status enabled" : "layer-status"}>
        {enabled ? <CheckCheck size={16} /> : <Pause size={14} />}
      </span>
    </div>
  );
}

export interface ProtectionLayersProps {
  status: ServiceStatus | null;
  offline: boolean;
  monitoring_on: boolean;
}

export function ProtectionLayers({ status, offline, monitoring_on }: ProtectionLayersProps) {
  return (
    <section className="panel">
      <div className="panel-heading">
        <h3>Protection layers</h3>
        <span className="subtle-tag">LOCAL ENGINE</span>
      </div>
      <ProtectionLayerRow
        icon={<Activity />}
        title="Real-time file monitoring"
        description={`${status?.watched_roots.length ?? 0} folders · native filesystem events`}
        enabled={monitoring_on}
      />
      <ProtectionLayerRow
        icon={<FileSearch />}
        title="Signature detection"
        description={signature_layer_text(status)}
        enabled={!offline}
      />
      <ProtectionLayerRow
        icon={<Cpu />}
        title="Heuristic analysis"
        description="Suspicious script patterns flagged for review"
        enabled={!offline && status?.config.heuristics_enabled === true}
      />
      <div className="panel-foot">
        <CircleHelp size={14} />
        File monitoring observes changes; it does not block execution.
      </div>
    </section>
  );
}
