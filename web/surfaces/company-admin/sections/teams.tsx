// Not built yet: Teams, leadership and employment categories.
export function TeamsSection() {
  return (
    <div className="placeholder">
      <p>Teams, leadership and employment categories is not here yet.</p>
    </div>
  );
}
