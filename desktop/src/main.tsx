// Page entry: the bridge module decides `in_desktop_shell` and the preview module builds
// `DEMO_STATUS` as they load; then the page's host is chosen (the shell's, or the preview's in
// a plain browser) and AppRoot is mounted inside it as the page's only root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { in_desktop_shell } from "./host/bridge";
import { PageHostContext } from "./host/page_host";
import { create_preview_host } from "./host/preview_host";
import { shell_host } from "./host/shell_host";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PageHostContext value={in_desktop_shell ? shell_host : create_preview_host()}>
        <AppRoot />
      </PageHostContext>
    </StrictMode>,
  );
}
