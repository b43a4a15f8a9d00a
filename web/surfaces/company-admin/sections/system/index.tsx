// Not built yet: Company Admin's System pivot.
export function SystemSection() {
  return (
    <div className="placeholder">
      <p>System is not here yet.</p>
    </div>
  );
}
