// The threats awaiting review, each with its details, "Allow hash" and "Quarantine" (and a line
// for one whose file was deleted after its program started).
import { ALLOW_QUESTION, FILE_DELETED_NOTE, finding_methods, first_finding_name, judged_after_deletion } from "../rules/review_rules";
import type { Action, Threat } from "../types";
import { PathText, ShownText } from "./PathText";
import { use_question } from "./QuestionDialog";

export interface PendingThreatListProps {
  threats: Threat[];
  detail: (threat: Threat) => void;
  act: (action: Action) => void;
  busy: boolean;
  /** The heading's tag: the number pending ("3 PENDING"), or that these are the ones last reported. */
  tag: string;
}

/** "Potential threats to review": one record per pending threat, with its three decisions. */
export function PendingThreatList({ threats, detail, act, busy, tag }: PendingThreatListProps) {
  const question = use_question();

  const allow = async (id: string) => {
    if (await question.ask(ALLOW_QUESTION)) act({ action: "allow", id });
  };

  return (
    <section className="panel threat-list">
      <div className="panel-heading">
        <h3>Potential threats to review</h3>
        <span className="subtle-tag danger">{tag}</span>
      </div>
      {threats.map((threat) => (
        <article className="record" key={threat.id}>
          <div>
            <h3>
              <ShownText text={first_finding_name(threat)} />
            </h3>
            <p className="file-path">
              <PathText path={threat.path} />
            </p>
            <small>
              <ShownText text={finding_methods(threat)} />
            </small>
            {judged_after_deletion(threat) && <p className="deleted-note">{FILE_DELETED_NOTE}</p>}
          </div>
          <div className="record-actions">
            <button type="button" className="button secondary" onClick={() => detail(threat)}>
              Details
            </button>
            <button type="button" className="button secondary" disabled={busy} onClick={() => void allow(threat.id)}>
              Allow hash
            </button>
            <button
              type="button"
              className="button danger-button"
              disabled={busy}
              onClick={() => act({ action: "quarantine", id: threat.id })}
            >
              Quarantine
            </button>
          </div>
        </article>
      ))}
      {question.dialog}
    </section>
  );
}
