// The one root component: the frame around the pages (sidebar, top bar, page heading, banners,
// footer, detection report) over the shared state of `use_app_state`, which it hands to the
// pages through `AppStateContext`.
import { useEffect, useRef } from "react";
import { AppStateContext, use_app_state } from "./app_state";
import { AppFooter } from "./components/AppFooter";
import { MessageBanner, NotAnsweringBanner, OfflineBanner } from "./components/Banners";
import { DetectionReportDialog } from "./components/DetectionReportDialog";
import { PageHeading } from "./components/PageHeading";
import { Sidebar } from "./components/Sidebar";
import { TopBar } from "./components/TopBar";
import { use_page_host } from "./host/page_host";
import { shown_banners } from "./rules/banner_rules";
import { bell_mark, quarantine_count } from "./rules/unavailable_rules";
import type { PageName } from "./nav";
import { DashboardPage } from "./pages/DashboardPage";
import { HistoryPage } from "./pages/HistoryPage";
import { QuarantinePage } from "./pages/QuarantinePage";
import { ScansPage } from "./pages/ScansPage";
import { SettingsPage } from "./pages/SettingsPage";
import { BUILD_VERSION } from "./version";

function PageBody({ page }: { page: PageName }) {
  switch (page) {
    case "Dashboard":
      return <DashboardPage />;
    case "Scans":
      return <ScansPage />;
    case "Quarantine":
      return <QuarantinePage />;
    case "Settings":
      return <SettingsPage />;
    case "History":
      return <HistoryPage />;
  }
}

export function AppRoot() {
  const app = use_app_state(use_page_host());
  const { page, status, report_threat } = app;
  const report_dialog = useRef<HTMLDialogElement>(null);
  const banners = shown_banners(app);

  useEffect(() => {
    const dialog = report_dialog.current;
    if (report_threat && dialog && !dialog.open) dialog.showModal();
  }, [report_threat]);

  return (
    <AppStateContext value={app}>
      <div className="app-shell">
        <Sidebar
          page={page}
          set_page={app.open_page}
          quarantine_count={quarantine_count(app.service_state, status?.quarantine ?? null)}
          version={status?.version ?? BUILD_VERSION}
        />
        <div className="main-shell">
          <TopBar
            page={page}
            service_state={app.service_state}
            theme={app.theme}
            set_theme={app.set_theme}
            bell_mark={bell_mark(app.service_state, app.pending_threats.length)}
            open_history={() => app.open_page("History")}
          />
          <main id="main-content">
            <PageHeading page={page} />
            {banners.offline && <OfflineBanner />}
            {banners.not_answering && <NotAnsweringBanner />}
            {banners.report !== "" && <MessageBanner kind="report" text={banners.report} dismiss={app.dismiss_report} />}
            {banners.error !== "" && <MessageBanner kind="error" text={banners.error} dismiss={app.dismiss_error} />}
            {banners.notice !== "" && <MessageBanner kind="notice" text={banners.notice} dismiss={app.dismiss_notice} />}
            <PageBody page={page} />
            <AppFooter />
          </main>
        </div>
        <DetectionReportDialog ref={report_dialog} threat={report_threat} on_close={() => app.show_report(null)} />
      </div>
    </AppStateContext>
  );
}
