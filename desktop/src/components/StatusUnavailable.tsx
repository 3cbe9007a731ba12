// What a page shows in place of what the service cannot report now: a word on it, led into the
// service's own text of why (the report banner above may have been dismissed).
import { CircleHelp } from "lucide-react";
import { SERVICE_TEXT_LEAD, type UnavailableText } from "../rules/unavailable_rules";
import { EmptyState } from "./EmptyState";
import { ShownText } from "./PathText";

/** The service's own text of why it cannot give its status, as received. */
function ServiceReport({ report }: { report: string }) {
  return (
    <p className="service-report">
      <ShownText text={report} />
    </p>
  );
}

/** In place of a list's empty state: the service cannot report the list now. */
export function UnavailableState({ word, icon_size, report }: { word: UnavailableText; icon_size: number; report: string }) {
  return (
    <EmptyState icon={<CircleHelp size={icon_size} />} heading={word.heading} text={`${word.text} ${SERVICE_TEXT_LEAD}`}>
      <ServiceReport report={report} />
    </EmptyState>
  );
}

/** Above the records of an older status, inside their panel: they are what was last reported. */
export function LastReportedNote({ text, report }: { text: string; report: string }) {
  return (
    <div className="panel-note">
      <p>{`${text} ${SERVICE_TEXT_LEAD}`}</p>
      <ServiceReport report={report} />
    </div>
  );
}

/** A panel of its own saying what the service cannot report now (the Settings page's). */
export function UnavailablePanel({ word, report }: { word: UnavailableText; report: string }) {
  return (
    <section className="panel settings-panel unavailable-panel">
      <div className="panel-heading">
        <h3>{word.heading}</h3>
        <CircleHelp size={18} />
      </div>
      <p className="muted-copy">{`${word.text} ${SERVICE_TEXT_LEAD}`}</p>
      <ServiceReport report={report} />
    </section>
  );
}
