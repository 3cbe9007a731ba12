// The banners above the pages: the service offline or not answering, the service's report of why
// it has no status, an error, a notice.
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

/** The service runs (a connection stands) but gives no answer in time; the desktop keeps asking. */
export function NotAnsweringBanner() {
  return (
    <div className="banner warning" role="status">
      <ShieldOff size={20} />
      <div>
        <strong>Protection service is not answering</strong>
        <p>
          It is running but has not answered in time. Quenvor keeps trying; live protection status is unavailable
          until it answers.
        </p>
      </div>
    </div>
  );
}

export interface MessageBannerProps {
  kind: "report" | "error" | "notice";
  text: string;
  dismiss: () => void;
}

const DISMISS_LABELS: Record<MessageBannerProps["kind"], string> = {
  report: "Dismiss service report",
  error: "Dismiss error",
  notice: "Dismiss message",
};

/**
 * The service's report and the error banner (both role "alert", drawn alike) or the notice
 * banner (role "status"); the text is plain text.
 */
export function MessageBanner({ kind, text, dismiss }: MessageBannerProps) {
  const alert = kind !== "notice";
  return (
    <div className={alert ? "banner error" : "banner"} role={alert ? "alert" : "status"}>
      <span>
        <ShownText text={text} />
      </span>
      <button type="button" className="icon-button" aria-label={DISMISS_LABELS[kind]} onClick={dismiss}>
        <X size={17} />
      </button>
    </div>
  );
}
