// The product's mark and name at the top of the sidebar.
import { ShieldCheck } from "lucide-react";

export function BrandMark() {
  return (
    <div className="brand">
      <span className="brand-mark">
        <ShieldCheck size={25} />
      </span>
      <span>
        Que<span className="brand-weight">nvor</span>
        <small>PROTECTION, REIMAGINED</small>
      </span>
    </div>
  );
}
