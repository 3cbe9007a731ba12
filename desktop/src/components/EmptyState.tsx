// What a list shows while it has no entries: an icon, a heading and a line of text.
import type { ReactNode } from "react";

export interface EmptyStateProps {
  icon: ReactNode;
  heading: string;
  text: string;
}

export function EmptyState({ icon, heading, text }: EmptyStateProps) {
  return (
    <div className="empty">
      {icon}
      <h3>{heading}</h3>
      <p>{text}</p>
    </div>
  );
}
