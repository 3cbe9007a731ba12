// The banners above the pages: the service offline, an error, a notice.
import { ShieldOff, X } from "lucide-react";
import { ShownText } from "./PathText";

export function OfflineBanner() {
  return (
    <div className="banner warning" role="status">
      <ShieldOff size={20} />
      <div>
        <strong>Protection service is offline</strong>
        <p>
          Start <code>quenvor-service</code> as your normal user. Live protection status is unavailable.
        </p>
      </div>
    </div>
  );
}

export interface MessageBannerProps {
  kind: "error" | "notice";
  text: string;
  dismiss: () => void;
}

/** The error banner (role "alert") or the notice banner (role "status"); the text is plain text. */
export function MessageBanner({ kind, text, dismiss }: MessageBannerProps) {
  const error = kind === "error";
  return (
    <div className={error ? "banner error" : "banner"} role={error ? "alert" : "status"}>
      <span>
        <ShownText text={text} />
      </span>
      <button
        type="button"
        className="icon-button"
        aria-label={error ? "Dismiss error" : "Dismiss message"}
        onClick={dismiss}
      >
        <X size={17} />
      </button>
    </div>
  );
}
