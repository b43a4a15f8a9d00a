// Company Admin's System pivot: security, publishing desktop builds,
// updating the team server, backups and the server's health. In a cloud
// company only publishing is offered.
import { useAdminView } from "../../data";
import { AppUpdateSection } from "./app-update";
import { BackupSection } from "./backup";
import { OpsSection } from "./ops";
import { SecuritySection } from "./security";
import { ServerUpdateSection } from "./server-update";
import "./system.css";

export function SystemSection() {
  const { section } = useAdminView();
  switch (section) {
    case "appupdate":
      return <AppUpdateSection />;
    case "serverupdate":
      return <ServerUpdateSection />;
    case "backup":
      return <BackupSection />;
    case "ops":
      return <OpsSection />;
    default:
      return <SecuritySection />;
  }
}
