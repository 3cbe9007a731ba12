// Page entry: the bridge module decides `in_desktop_shell` and the preview module builds
// `DEMO_STATUS` as they load, before AppRoot is mounted as the page's only root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
