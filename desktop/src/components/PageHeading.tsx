// The heading above every page: its title and subtitle, and the pill.
import { Check } from "lucide-react";
import { PAGE_SUBTITLES, type PageName } from "../nav";

export function PageHeading({ page }: { page: PageName }) {
  return (
    <div className="page-heading">
      <div>
        <div className="eyebrow">YOUR DEVICE. YOUR PEACE OF MIND.</div>
        <h1>{page === "Dashboard" ? "Protection at a glance" : page}</h1>
        <p>{PAGE_SUBTITLES[page]}</p>
      </div>
      <span className="free-pill">
        <Check size={13} /> 100% FREE. FOREVER.
      </span>
    </div>
  );
}
