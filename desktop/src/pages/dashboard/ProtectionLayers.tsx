// The dashboard's protection layers: file monitoring, signatures and heuristics, on, off, or
// unknown while the service gives no status.
import { Activity, CheckCheck, CircleHelp, Cpu, FileSearch, Pause } from "lucide-react";
import type { ReactNode } from "react";
import { signature_layer_text } from "../../rules/dashboard_rules";
import { without_service, type ServiceState } from "../../rules/service_state";
import { LAST_REPORTED_TAG } from "../../rules/unavailable_rules";
import type { ServiceStatus } from "../../types";

interface ProtectionLayerRowProps {
  icon: ReactNode;
  title: string;
  description: string;
  /** On or off; null when it is not known. */
  enabled: boolean | null;
  /** A tag after the description ("LAST REPORTED"), none by default. */
  tag?: string | null;
}

/** A protection layer; its state shows only as an icon and a class, never as text. */
function ProtectionLayerRow({ icon, title, description, enabled, tag = null }: ProtectionLayerRowProps) {
  return (
    <div className="layer">
      <span className="layer-icon">{icon}</span>
      <div>
        <h4>{title}</h4>
        <p>
          {description}
          {tag !== null && (
            <>
              {" "}
              <span className="subtle-tag">{tag}</span>
            </>
          )}
        </p>
      </div>
      {enabled === null ? (
        <span className="layer-status unknown">
          <CircleHelp size={14} />
        </span>
      ) : (
        <span className={enabled ? "layer-status enabled" : "layer-status"}>
          {enabled ? <CheckCheck size={16} /> : <Pause size={14} />}
        </span>
      )}
    </div>
  );
}

export interface ProtectionLayersProps {
  status: ServiceStatus | null;
  service_state: ServiceState;
  monitoring_on: boolean;
  /** The figures of `status` are what the service last reported (it cannot report them now). */
  last_reported: boolean;
}

export function ProtectionLayers({ status, service_state, monitoring_on, last_reported }: ProtectionLayersProps) {
  const offline = without_service(service_state);
  // Not known while the service gives no status; else as the last status says.
  const known = (enabled: boolean) => (service_state === "status_unavailable" ? null : enabled);
  // No status ever came: the figures are not known either (offline keeps its placeholders).
  const no_figures = status === null && service_state === "status_unavailable";
  return (
    <section className="panel">
      <div className="panel-heading">
        <h3>Protection layers</h3>
        <span className="subtle-tag">LOCAL ENGINE</span>
      </div>
      <ProtectionLayerRow
        icon={<Activity />}
        title="Real-time file monitoring"
        description={`${no_figures ? "\u2014" : (status?.watched_roots.length ?? 0)} folders · native filesystem events`}
        enabled={known(monitoring_on)}
        tag={last_reported ? LAST_REPORTED_TAG : null}
      />
      <ProtectionLayerRow
        icon={<FileSearch />}
        title="Signature detection"
        description={no_figures ? "SHA-256 database, version unknown" : signature_layer_text(status)}
        enabled={known(!offline)}
      />
      <ProtectionLayerRow
        icon={<Cpu />}
        title="Heuristic analysis"
        description="Suspicious script patterns flagged for review"
        enabled={known(!offline && status?.config.heuristics_enabled === true)}
      />
      <div className="panel-foot">
        <CircleHelp size={14} />
        File monitoring observes changes; it does not block execution.
      </div>
    </section>
  );
}
