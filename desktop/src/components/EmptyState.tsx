// What a list shows while it has no entries: an icon, a heading and a line of text (and what
// else the page adds below it).
import type { ReactNode } from "react";

export interface EmptyStateProps {
  icon: ReactNode;
  heading: string;
  text: string;
  children?: ReactNode;
}

export function EmptyState({ icon, heading, text, children }: EmptyStateProps) {
  return (
    <div className="empty">
      {icon}
      <h3>{heading}</h3>
      <p>{text}</p>
      {children}
    </div>
  );
}
